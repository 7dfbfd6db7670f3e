#include "app/commands.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/flags.h"
#include "config/config.h"
#include "files/blob_store.h"
#include "platform/service.h"
#include "platform/wizard.h"
#include "store/backup.h"
#include "updates/updates.h"
#include "util/ids.h"
#include "util/text.h"

namespace pelmar::app {
namespace {

int printError(const std::string& text) {
  std::fprintf(stderr, "Ошибка: %s\n", text.c_str());
  return 1;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct commandContext {
  std::string configPath;
  bool check = false;
  std::vector<std::string> args;
};

int setOwner(const commandContext& ctx) {
  std::string id = ctx.args.empty() ? std::string() : toLowerASCII(trimSpace(ctx.args[0]));
  if (!isUserID(id)) return printError("укажите ID — 32 символа 0-9 и a-f (в клиенте: Настройки → Профиль)");
  auto loaded = config::loadConfig(ctx.configPath);
  if (!loaded) return printError(loaded.error().text);
  loaded->config.OwnerID = id;
  if (auto s = config::writeOwner(loaded->config); !s) return printError(s.error().text);
  print("Владелец назначен. Перезапустите сервер.\n");
  return 0;
}

int resetPassword(const commandContext& ctx) {
  auto loaded = config::loadConfig(ctx.configPath);
  if (!loaded) return printError(loaded.error().text);
  loaded->config.OwnerPassword = newID();
  if (auto s = config::writeOwner(loaded->config); !s) return printError(s.error().text);
  print("Новый пароль владельца: " + loaded->config.OwnerPassword + "\nПерезапустите сервер.\n");
  return 0;
}

int backup(const commandContext& ctx) {
  auto loaded = config::loadConfig(ctx.configPath);
  if (!loaded) return printError(loaded.error().text);
  auto made = store::backupCommand(loaded->config.DataDir, loaded->config.path, ctx.args.empty() ? "" : ctx.args[0]);
  if (!made) return printError(made.error().text);
  print("Резервная копия: " + *made + "\nФайлы из чата (data/files) копируйте отдельно, если нужно.\n");
  return 0;
}

// Copies the local files folder into the configured S3 bucket, naming each
// file as it goes. The local files stay until the operator removes them.
int migrateStorage(const commandContext& ctx) {
  auto loaded = config::loadConfig(ctx.configPath);
  if (!loaded) return printError(loaded.error().text);
  const config::Config& cfg = loaded->config;
  if (cfg.Storage != "s3") return printError("сначала укажите в config.json \"storage\": \"s3\" и подключение в \"s3\"");
  std::string dir = (std::filesystem::path(cfg.DataDir) / "files").string();
  auto store = files::openBlobStore(dir, cfg);
  if (!store) return printError(store.error().text);
  auto count = files::migrateToStore(**store, dir, [](const std::string& name) { print("  " + name + "\n"); });
  if (!count) return printError(count.error().text);
  print("Перенесено файлов: " + std::to_string(*count) + " → " + (*store)->Describe() + "\nПапку " + dir +
        " можно удалить, когда убедитесь, что всё открывается.\n");
  return 0;
}

int setup(const commandContext& ctx) {
  auto start = runSetupWizard(ctx.configPath);
  if (!start) return printError(start.error().text);
  if (!*start) return 0;
  print("Запуск…\n");
  return -1;
}

int printResult(const Result<std::string>& r) {
  if (!r) return printError(r.error().text);
  print(*r + "\n");
  return 0;
}

// Commands whose subsystems this build does not carry yet.
int notAvailable(const std::string& name) { return printError(name + ": эта команда пока недоступна"); }

}  // namespace

Result<bool> runSetupWizard(const std::string& configPath) {
  platform::wizardHooks hooks;
  // The bucket check of start-up, on a throw-away store: nothing is written.
  hooks.checkS3 = [](const config::S3Config& s3) -> Status {
    config::Config cfg;
    cfg.Storage = "s3";
    cfg.S3 = s3;
    auto store = files::openBlobStore(std::string(), cfg);
    if (!store) return failure(store.error());
    return ok();
  };
  return platform::runSetup(configPath, platform::defaultHooks(std::move(hooks)));
}

std::string helpText() {
  struct line {
    const char* command;
    const char* description;
  };
  static const line lines[] = {
      {"pelmar-server", "запустить (при первом запуске в терминале — мастер настройки)"},
      {"pelmar-server setup", "пройти мастер настройки заново"},
      {"pelmar-server backup [папка]", "копия базы, config.json и сертификата (по умолчанию data/backups)"},
      {"pelmar-server set-owner <ID>", "назначить владельца сервера по ID из клиента"},
      {"pelmar-server reset-password", "выдать новый пароль владельца"},
      {"pelmar-server install-service", "автозапуск: служба Windows (от администратора) или systemd (Linux, sudo)"},
      {"pelmar-server uninstall-service", "убрать службу"},
      {"pelmar-server migrate-storage", "перенести файлы из data/files в S3 (после настройки s3 в config.json)"},
      {"pelmar-server update [-check]", "обновить сервер с сайта проекта (-check — только проверить)"},
      {"pelmar-server version", "показать версию"},
  };
  std::string out = std::string("PELMAR server ") + config::buildVersion + "\n\n";
  for (const auto& l : lines) {
    std::string cmd = l.command;
    // Padded by characters, not bytes, so Cyrillic arguments line up too.
    size_t width = codePointCount(cmd);
    out += "  " + cmd + std::string(width < 34 ? 34 - width : 1, ' ') + l.description + "\n";
  }
  out += "\nФлаги: -config путь (по умолчанию config.json), -addr host:port, -ephemeral\n";
  return out;
}

int runCommand(const std::string& name, const std::vector<std::string>& args) {
  if (name == "version") {
    print(std::string("PELMAR server ") + config::buildVersion + "\n");
    return 0;
  }
  if (name == "help" || name == "-h" || name == "--help") {
    print(helpText());
    return 0;
  }
  static const char* known[] = {"setup", "backup", "set-owner", "reset-password", "install-service",
                                "uninstall-service", "migrate-storage", "update"};
  bool isKnown = false;
  for (const char* k : known) isKnown = isKnown || name == k;
  if (!isKnown) {
    print(helpText());
    return 2;
  }

  const char* envConfig = std::getenv("PELMAR_CONFIG");
  flagSet flags(name);
  flags.addString("config", envConfig && *envConfig ? envConfig : "config.json", "configuration file");
  flags.addBool("check", false, "update: only check for a new version");
  flags.parse(args);  // the parser prints its own errors; they change nothing else

  commandContext ctx{flags.str("config"), flags.boolean("check"), flags.rest()};
  if (name == "set-owner") return setOwner(ctx);
  if (name == "reset-password") return resetPassword(ctx);
  if (name == "backup") return backup(ctx);
  if (name == "update") return updates::runUpdateCommand(ctx.check);
  if (name == "migrate-storage") return migrateStorage(ctx);
  if (name == "setup") return setup(ctx);
  if (name == "install-service") return printResult(platform::installService(ctx.configPath));
  if (name == "uninstall-service") return printResult(platform::uninstallService());
  return notAvailable(name);
}

}  // namespace pelmar::app
