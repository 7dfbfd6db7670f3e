#include "app/startup.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/commands.h"
#include "app/flags.h"
#include "app/routes.h"
#include "app/stop.h"
#include "config/config.h"
#include "httpfront/address.h"
#include "httpfront/http_server.h"
#include "httpfront/tls.h"
#include "files/blob_store.h"
#include "media/engine/media_api.h"
#include "media/voice/voice.h"
#include "moderation/moderation.h"
#include "previews/previews.h"
#include "platform/service.h"
#include "platform/wizard.h"
#include "rooms/commands.h"
#include "rooms/sweeper.h"
#include "session/server.h"
#include "social/social.h"
#include "store/backup.h"
#include "store/data_dir.h"
#include "store/store.h"
#include "updates/feed.h"
#include "updates/updates.h"
#include "updates/state.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace pelmar::app {
namespace fs = std::filesystem;

namespace {

// Where the maker lists public servers.
constexpr const char* defaultDirectoryURL = "https://directory.pelmar.chat/api/servers/announce";

// Start-up failures end the process at once, without the clean-ups.
[[noreturn]] void fatal(const std::string& text) {
  logLine(text);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

bool consoles() { return platform::isTerminal(STDIN_FILENO, STDOUT_FILENO); }

// ---- Steps that belong to subsystems built later; each is one call here.

// The configured file store (a folder or an S3 bucket); an ephemeral server
// keeps its files in its temporary folder whatever the configuration says.
Result<std::unique_ptr<files::blobStore>> openFileStore(session::server& s, bool ephemeral) {
  if (ephemeral) return std::unique_ptr<files::blobStore>(std::make_unique<files::localStore>(s.filesDir));
  return files::openBlobStore(s.filesDir, s.cfg);
}

// Every accepted connection holds a descriptor: take all the kernel allows
// this process, and say how many that is.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  logLine("Open files limit: " +
          (lim.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(lim.rlim_cur)));
}

// ---- The start-up lines.

void logStartup(const config::Config& cfg, bool created, bool ephemeral, bool generatedPassword,
                const std::string& scheme, int port, const std::string& fingerprint) {
  if (created) logLine("Created " + cfg.path + " with default settings");
  logLine("PELMAR " + std::string(config::buildVersion) + " «" + cfg.Name + "»: " + scheme + "://" + cfg.Listen +
          " (TCP), voice and screen on UDP " + std::to_string(port));
  if (!fingerprint.empty()) {
    logLine("Certificate SHA-256: " + fingerprint);
    logLine("Clients see this fingerprint on first connect; compare it before trusting the server");
  }
  if (!cfg.OwnerID.empty()) {
    logLine("Owner: " + cfg.OwnerID + " (owner password: ownerPassword in " + cfg.path + ")");
  } else {
    if (!cfg.OwnerPassword.empty()) {
      if (!ephemeral) {
        logLine("Owner password: the \"ownerPassword\" key in " + cfg.path);
      } else if (generatedPassword) {
        // Made up for this run and kept nowhere else: the log is the only way to learn it.
        logLine("Owner password (Серверы → Вход владельца): " + cfg.OwnerPassword);
      } else {
        logLine("Owner password (Серверы → Вход владельца): the one given in the environment");
      }
    }
    logLine("No owner yet: the first person to log in with the owner password becomes the owner");
  }
  logLine(ephemeral ? "Ephemeral mode: nothing is saved" : "Data: " + cfg.DataDir);
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Writes to a socket whose peer is gone fail with EPIPE instead of ending
  // the process (every socket write also passes MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);

  // 1. A command word.
  if (!args.empty() && !startsWith(args[0], "-")) {
    int status = runCommand(args[0], {args.begin() + 1, args.end()});
    if (status >= 0) return status;
    args.erase(args.begin());  // setup finished and asked to start the server
  }

  // 2. Flags.
  flagSet flags("pelmar-server");
  flags.addString("config", "config.json", "configuration file; created with defaults if missing");
  flags.addString("addr", "", "listen address, overrides config (host:port)");
  flags.addBool("ephemeral", false, "keep everything in memory and a temporary folder (for tests)");
  switch (flags.parse(args)) {
    case flagSet::outcome::help: return 0;
    case flagSet::outcome::error: return 2;
    case flagSet::outcome::ok: break;
  }
  std::string configPath = flags.str("config");
  if (const char* env = std::getenv("PELMAR_CONFIG"); env && *env && !flags.isSet("config")) configPath = env;
  bool ephemeral = flags.boolean("ephemeral");

  // 3. The stop context, cancelled by an interrupt or a termination signal.
  stopContext stop;
  signalWatch signals(stop);

  // 4. Under the Windows service manager its handler takes over stops; a no-op elsewhere.
  // Its clean-up runs as the last step on every return from here on.
  struct lastStep {
    std::function<void()> run;
    ~lastStep() { run(); }
  } serviceCleanup{platform::asService(configPath, [&stop] { stop.cancel(); })};

  // 5. The setup wizard on a first start in a terminal.
  std::string path = ephemeral ? std::string() : configPath;
  if (!path.empty() && !fs::exists(path) && consoles()) {
    auto start = runSetupWizard(path);
    if (!start) fatal("setup: " + start.error().text);
    if (!*start) return 0;
  }

  // 6. Configuration.
  auto loaded = config::loadConfig(path);
  if (!loaded) fatal("config: " + loaded.error().text);
  config::Config cfg = std::move(loaded->config);

  // 7. An interactive update offer.
  if (cfg.CheckUpdates && !ephemeral && consoles()) {
    int status = updates::offerUpdateAtStart(argv);
    if (status >= 0) return status;
  }

  // 8. Flag overrides.
  if (flags.isSet("addr")) cfg.Listen = flags.str("addr");
  bool generatedPassword = false;
  if (ephemeral && cfg.OwnerPassword.empty()) {
    cfg.OwnerPassword = newID();
    generatedPassword = true;
  }

  // 9. The port, for TCP and UDP alike.
  auto hp = httpfront::splitHostPort(cfg.Listen);
  if (!hp) fatal("listen " + quote(cfg.Listen) + ": expected host:port");
  int port = hp->port;

  // 10. Storage.
  std::string filesDir, tempDir;
  if (ephemeral) {
    std::string pattern = (fs::temp_directory_path() / "pelmar-files-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fatal("storage: mkdtemp: " + std::string(std::strerror(errno)));
    tempDir = filesDir = cfg.DataDir = pattern;
  } else {
    if (auto made = store::prepareDataDir(cfg.DataDir); !made) fatal("storage: " + made.error().text);
    filesDir = (fs::path(cfg.DataDir) / "files").string();
    std::error_code ec;
    fs::create_directories(filesDir, ec);
    if (ec) fatal("storage: mkdir " + filesDir + ": " + ec.message());
    // Uploads include files of private channels.
    fs::permissions(filesDir, fs::perms(0700), ec);
    if (ec) logLine("storage: chmod " + filesDir + ": " + ec.message());
  }
  auto db = store::openStore(ephemeral ? std::string() : (fs::path(cfg.DataDir) / "pelmar.db").string());
  if (!db) fatal("storage: " + db.error().text);
  std::unique_ptr<store::store> st = std::move(*db);

  // 11. Daily backups.
  std::unique_ptr<store::dailyBackups> backups;
  if (!ephemeral) {
    backups = std::make_unique<store::dailyBackups>(*st, cfg.DataDir, cfg.BackupDays);
    backups->start();
  }

  // 12. The media engine on the UDP port, and voice over the TCP port for
  // browsers that cannot reach it.
  media::mediaOptions mediaOpts;
  mediaOpts.tcpPort = port;
  auto api = media::newMediaAPI(cfg.PublicIP, port, mediaOpts);
  if (!api) fatal(api.error().text);

  // 13. The server object.
  auto srvResult = session::newServer(st.get(), api->get(), filesDir, cfg);
  if (!srvResult) fatal("storage: " + srvResult.error().text);
  std::unique_ptr<session::server> srv = std::move(*srvResult);
  srv->managedByService = platform::managedByService();
  moderation::registerCommands(*srv);
  rooms::registerCommands(*srv);
  media::registerCommands(*srv);
  social::registerCommands(*srv);
  auto updater = std::make_unique<updates::service>(*srv);
  updater->registerCommands();
  updates::registerCommands(*srv);
  previews::registerCommands(*srv);
  rooms::tempSweeper tempRooms(*srv);
  bool restartWanted = false;
  srv->restart = [&] {
    restartWanted = true;
    stop.cancel();
  };

  // 14. The file store.
  auto blobs = openFileStore(*srv, ephemeral);
  if (!blobs) fatal("storage: " + blobs.error().text);
  srv->blobs = blobs->get();
  if (!ephemeral) logLine("Files: " + (*blobs)->Describe());

  // 15–17. Directory listing and updates.
  if (cfg.Listed && !cfg.ServerPassword.empty()) logLine("Global server list: not listed, the server has a password");
  std::string updateFeed = updates::feedAddress();
  {
    std::lock_guard lock(srv->mu);
    updates::stateLocked(*srv).updateFeed = updateFeed;
  }
  if (!ephemeral) {
    std::string directoryURL = envOr("PELMAR_DIRECTORY_URL", defaultDirectoryURL);
    updater->startDirectoryAnnouncer(directoryURL, port);
    if (cfg.Listed && cfg.ServerPassword.empty())
      logLine("Listed in the global server list (" + directoryURL + ") as " +
              (cfg.PublicAddress.empty() ? std::string("this IP") : cfg.PublicAddress));
    updater->startUpdateChecker(updateFeed);
  }

  // 18. The HTTP server.
  raiseOpenFileLimit();
  httpfront::serverOptions opts;
  opts.listen = cfg.Listen;
  opts.routes = buildRoutes(*srv);
  opts.errorLog = [](std::string_view line) { httpfront::quietTLSLog(line); };
  opts.iceTcp = [media = api->get()](int fd, std::vector<uint8_t> firstBytes) {
    media->adoptStream(fd, std::move(firstBytes));
  };
  std::string scheme = "http", fingerprint;
  if (cfg.TLS != "off") {
    auto tls = httpfront::loadTLS(cfg);
    if (!tls) fatal("tls: " + tls.error().text);
    opts.tls = tls->ctx;
    fingerprint = tls->fingerprint;
    scheme = "https";
  }
  auto http = httpfront::httpServer::listen(std::move(opts));
  if (!http) fatal(http.error().text);

  // 19. The shutdown watcher.
  std::thread watcher([&] {
    stop.wait();
    session::closeServer(*srv);
    (*http)->shutdown(std::chrono::seconds(5));
  });

  // 20. The start-up lines.
  logStartup(cfg, loaded->created, ephemeral, generatedPassword, scheme, port, fingerprint);

  // 21. Serve until shut down.
  Status served = (*http)->serve();
  if (!served) fatal(served.error().text);
  watcher.join();

  // Clean-ups, in order.
  updater->stop();
  tempRooms.stop();
  session::closeServer(*srv);
  (*api)->close();
  media::stopVoice(*srv);
  if (backups) backups->stop();
  (void)st->close();  // only releases the connection; it cannot fail
  if (!tempDir.empty()) {
    std::error_code ec;
    fs::remove_all(tempDir, ec);
  }
  if (restartWanted) return 3;
  signals.release();
  return 0;
}

}  // namespace pelmar::app
