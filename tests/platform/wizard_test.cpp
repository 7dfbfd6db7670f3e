// The setup dialogue, run in a child process on a pseudo-terminal (arrow
// keys, raw input) or on pipes (numbered choices), answered the way a person
// would and checked through the config.json it writes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "config/file_io.h"
#include "platform/wizard.h"

namespace pelmar::platform {
namespace {

namespace fs = std::filesystem;

// Exit statuses of the child: the dialogue's result, or 1 when it ended the
// process itself (end of input, Ctrl+C).
constexpr int startNow = 10, dontStart = 11, writeFailed = 12;

class dialogue {
 public:
  // Runs the dialogue in a child; `terminal` puts it on a pseudo-terminal.
  dialogue(bool terminal, const std::string& path, wizardHooks hooks) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (terminal) {
      pid_ = forkpty(&out_, nullptr, nullptr, nullptr);
      in_ = out_;
    } else {
      int toChild[2], fromChild[2];
      if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::abort();
      pid_ = fork();
      if (pid_ == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);  // else the child's own copy keeps its input open
        close(fromChild[0]);
      }
      close(toChild[0]);
      close(fromChild[1]);
      in_ = toChild[1];
      out_ = fromChild[0];
    }
    if (pid_ == 0) {
      hooks.inFd = 0;
      hooks.outFd = 1;
      auto r = runSetup(path, hooks);
      _exit(!r ? writeFailed : *r ? startNow : dontStart);
    }
  }
  ~dialogue() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ != out_) close(in_);
    close(out_);
  }

  // Waits for `text` to appear after everything matched before.
  bool expect(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto at = output.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline || !readSome()) {
        ADD_FAILURE() << "never saw " << text << " in:\n" << output.substr(seen_);
        return false;
      }
    }
  }
  // A key for a choice: sent once the terminal is in raw input, so that no
  // key meets line editing (or Ctrl+C the interrupt signal).
  void press(const std::string& after, const std::string& keys) {
    if (!expect(after)) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    termios t{};
    while (tcgetattr(out_, &t) == 0 && (t.c_lflag & ICANON)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the terminal never left line mode";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    send(keys);
  }
  void send(const std::string& bytes) { ASSERT_EQ(write(in_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Answers a question once it has been asked.
  void answer(const std::string& question, const std::string& line) {
    if (expect(question)) send(line);
  }
  void closeInput() {
    if (in_ != out_) {
      close(in_);
      in_ = -1;
    }
  }

  // Reads what is left and returns the exit status.
  int finish() {
    while (readSome()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string output;

 private:
  // False at the end of the output.
  bool readSome() {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;  // EOF, or EIO once the terminal's child is gone
    output.append(buf, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  size_t seen_ = 0;
  bool reaped_ = false;
};

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelmar-wizard-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = (dir / "config.json").string();
    hooks.addresses = [] { return localAddresses{{"203.0.113.7"}, {"192.168.1.5"}}; };
    hooks.canInstallService = [] { return false; };
    hooks.installService = [](const std::string&) -> Result<std::string> { return failure("не вызывать"); };
  }
  void TearDown() override { fs::remove_all(dir); }

  config::Config written() {
    auto text = config::readFile(path);
    EXPECT_TRUE(text.has_value());
    auto c = config::decodeConfig(text.value_or("{}"));
    EXPECT_TRUE(c.has_value());
    return c.value_or(config::Config{});
  }
  void writeExisting(const std::string& json) {
    std::ofstream(path) << json;
  }

  fs::path dir;
  std::string path;
  wizardHooks hooks;
};

const std::string down = "\033[B", up = "\033[A";

TEST_F(WizardTest, EnterEverywhereOnAFreshMachineGivesTheDefaultsAndStarts) {
  dialogue d(true, path, hooks);
  d.expect("Несколько вопросов");
  d.answer("Название сервера", "\r");
  d.answer("Порт", "\r");
  d.answer("У машины есть внешний адрес 203.0.113.7 — тогда можно оставить пусто.", "\r");
  d.press("Шифрование соединения", "\r");
  d.answer("Сколько человек", "\r");
  d.answer("Предел одного файла", "\r");
  d.press("Где хранить файлы", "\r");
  d.press("общем списке", "\r");
  d.press("Владелец сервера", "\r");
  d.press("Пароль владельца (для входа", "\r");
  d.expect("Настройки сохранены: " + path);
  d.press("Запустить сервер сейчас?", "\r");
  EXPECT_EQ(d.finish(), startNow) << d.output;

  config::Config c = written();
  config::Config def = config::defaultConfig();
  EXPECT_EQ(c.Name, def.Name);
  EXPECT_EQ(c.Listen, "0.0.0.0:7700");
  EXPECT_EQ(c.TLS, "auto");
  EXPECT_EQ(c.Storage, "local");
  EXPECT_EQ(c.MaxUsers, def.MaxUsers);
  EXPECT_FALSE(c.TrustProxy);
  EXPECT_FALSE(c.Listed);
  EXPECT_TRUE(c.OwnerID.empty());
  ASSERT_EQ(c.OwnerPassword.size(), 24u);
  EXPECT_EQ(c.OwnerPassword.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The password is shown once, so that the operator can log in as owner.
  EXPECT_NE(d.output.find("Пароль владельца: \033[1m" + c.OwnerPassword), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WizardTest, ArrowKeysAndRefusedAnswersOnATerminal) {
  hooks.checkS3 = [](const config::S3Config& s3) -> Status {
    EXPECT_EQ(s3.Bucket, "chat");
    return failure("bucket chat: 403 Forbidden");
  };
  hooks.canInstallService = [] { return true; };
  hooks.installService = [](const std::string&) -> Result<std::string> { return failure("нет прав"); };
  dialogue d(true, path, hooks);
  d.answer("Название сервера", "Кухня\r");
  d.answer("Порт", "0\r");
  d.answer("Число от 1 до 65535", "8000\r");
  d.answer("Внешний IP", "abc\r");
  d.answer("Нужен IP-адрес, например 203.0.113.5", "\r");
  d.press("Шифрование соединения", down);  // redrawn with the marker one lower…
  d.press("\033[3A", down);                // …and once more: the third option
  d.press("\033[3A", "\r");
  d.answer("Сколько человек", "0\r");
  d.answer("Число от 1 до 1000", "10\r");
  d.answer("Предел одного файла", "100\r");
  d.press("Где хранить файлы", "j");  // down, then up and down again
  d.press("\033[2A", "k");
  d.press("\033[2A", "j");
  d.press("\033[2A", "\r");
  d.answer("Адрес S3", "\r");
  d.answer("Обязательное поле", "http://127.0.0.1:9000\r");
  d.answer("Регион", "\r");
  d.answer("Бакет", "chat\r");
  d.answer("Папка внутри бакета", "\r");
  d.answer("Access key", "ak\r");
  d.answer("Secret key", "sk\r");
  d.press("host/bucket", "1");  // a digit moves the marker to that option
  d.press("\033[2A", "\r");
  d.expect("Не удалось подключиться: bucket chat: 403 Forbidden");
  d.expect("Настройки всё равно сохранятся");
  d.press("общем списке", up);  // wraps from "Нет" to "Да"
  d.press("\033[2A", "\r");
  d.answer("Адрес, по которому", "chat.example.org\r");
  d.press("Владелец сервера", "\t");
  d.press("\033[2A", "\r");
  d.answer("Ваш ID", "0123456789ABCDEF0123456789ABCDE\r");  // 31 characters
  d.answer("ID — 32 символа 0-9 и a-f", "0123456789ABCDEF0123456789ABCDEF\r");
  d.press("Пароль владельца (для входа", down + "\r");
  d.answer("Не короче 10 символов.", "пароль123\r");  // 9 characters, 15 bytes
  d.answer("Не короче 10 символов", "пароль1234\r");
  d.press("Установить как службу", "\r");
  d.expect("Не получилось: нет прав");
  d.press("Запустить сервер сейчас?", down);
  d.press("\033[2A", "\r");
  EXPECT_EQ(d.finish(), dontStart) << d.output;

  config::Config c = written();
  EXPECT_EQ(c.Name, "Кухня");
  EXPECT_EQ(c.Listen, "0.0.0.0:8000");
  EXPECT_EQ(c.PublicIP, "");
  EXPECT_EQ(c.TLS, "off");
  EXPECT_TRUE(c.TrustProxy);
  EXPECT_EQ(c.MaxUsers, 10);
  EXPECT_EQ(c.MaxUploadMB, 100);
  EXPECT_EQ(c.Storage, "s3");
  EXPECT_EQ(c.S3.Endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(c.S3.Bucket, "chat");
  EXPECT_EQ(c.S3.Prefix, "pelmar/");
  EXPECT_EQ(c.S3.AccessKey, "ak");
  EXPECT_EQ(c.S3.SecretKey, "sk");
  EXPECT_TRUE(c.S3.PathStyle);
  EXPECT_TRUE(c.Listed);
  EXPECT_EQ(c.PublicAddress, "chat.example.org:8000");
  EXPECT_EQ(c.OwnerID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(c.OwnerPassword, "пароль1234");
}

// Everything a pipe gives is read as lines; choices are numbered.
std::string lines(std::initializer_list<const char*> answers) {
  std::string s;
  for (const char* a : answers) s += std::string(a) + "\n";
  return s;
}

TEST_F(WizardTest, PublicAddressGetsThePortOnlyWhenItNeedsOne) {
  struct row {
    const char *port, *answer, *stored;
  } rows[] = {
      {"8000", "chat.example.org", "chat.example.org:8000"},
      {"7700", "chat.example.org", "chat.example.org"},
      {"8000", "chat.example.org:9000", "chat.example.org:9000"},
      {"8000", "", "203.0.113.7:8000"},  // the default: the first public-looking address
  };
  for (const auto& r : rows) {
    fs::remove(path);
    dialogue d(false, path, hooks);
    // name, port, IP, TLS, users, upload, storage, listed "Да", address, owner, password, start "Нет".
    d.send(lines({"", r.port, "", "1", "", "", "1", "1", r.answer, "1", "1", "2"}));
    EXPECT_EQ(d.finish(), dontStart) << d.output;
    EXPECT_EQ(written().PublicAddress, r.stored) << r.port << " " << r.answer;
  }
}

TEST_F(WizardTest, NumberedChoicesThroughAPipeAndASecondRunKeepsWhatItDoesNotAsk) {
  writeExisting(R"({"name": "Старый", "listen": "0.0.0.0:9000", "tls": "off", "trustProxy": true,
                    "ownerPassword": "прежний-пароль", "welcome": "Привет", "storageMB": 50})");
  hooks.canInstallService = [] { return true; };
  hooks.installService = [this](const std::string& p) -> Result<std::string> {
    EXPECT_EQ(p, path);
    return std::string("Служба установлена.");
  };
  dialogue d(false, path, hooks);
  d.answer("(Старый)", "\n");
  d.answer("(9000)", "\n");
  d.answer("Внешний IP", "\n");
  d.expect("  1) Свой сертификат");
  d.expect("  3) Без TLS");
  d.answer("Номер\033[0m \033[2m(3)", "4\n");  // the current "off" is the default
  d.answer("Введите число от 1 до 3", "1\n");
  d.answer("Сколько человек", "\n");
  d.answer("Предел одного файла", "100\n");
  d.answer("Где хранить", "\n");
  d.answer("общем списке", "\n");
  d.answer("Владелец", "\n");
  d.expect("1) Оставить прежний");
  d.answer("Номер", "\n");
  d.answer("Установить как службу", "1\n");
  d.expect("✔\033[0m Служба установлена.");
  // The service runs the server now: the dialogue ends without asking.
  EXPECT_EQ(d.finish(), dontStart) << d.output;
  EXPECT_EQ(d.output.find("Запустить сервер сейчас?"), std::string::npos);

  config::Config c = written();
  EXPECT_EQ(c.Name, "Старый");
  EXPECT_EQ(c.TLS, "auto");
  EXPECT_TRUE(c.TrustProxy);  // only ever switched on
  EXPECT_EQ(c.OwnerPassword, "прежний-пароль");
  EXPECT_EQ(c.Welcome, "Привет");
  EXPECT_EQ(c.StorageMB, 100);  // raised to the file limit
}

TEST_F(WizardTest, EndOfInputOrCtrlCLeavesThePreviousFileAlone) {
  const std::string before = R"({"name": "Прежний"})";
  writeExisting(before);
  {
    dialogue d(false, path, hooks);
    d.send(lines({"Новый", "8000"}));
    d.closeInput();
    EXPECT_EQ(d.finish(), 1) << d.output;
  }
  {
    dialogue d(true, path, hooks);
    d.answer("Название сервера", "Новый\r");
    d.answer("Порт", "\r");
    d.answer("Внешний IP", "\r");
    d.press("Шифрование соединения", "\x03");
    EXPECT_EQ(d.finish(), 1) << d.output;
  }
  EXPECT_EQ(config::readFile(path).value_or(""), before);
}

TEST_F(WizardTest, AFileThatCannotBeWrittenIsTheError) {
  path = (dir / "config.json" / "sub.json").string();  // its folder is a file
  std::ofstream(dir / "config.json") << "{}";
  dialogue d(false, path, hooks);
  d.send(lines({"", "", "", "", "", "", "", "", "", ""}));
  EXPECT_EQ(d.finish(), writeFailed) << d.output;
}

TEST(LocalAddresses, Classification) {
  struct row {
    const char* ip;
    addressKind kind;
  } rows[] = {
      {"127.0.0.1", addressKind::skip},          {"169.254.3.4", addressKind::skip},
      {"10.1.2.3", addressKind::privateOne},     {"172.16.0.1", addressKind::privateOne},
      {"172.31.255.255", addressKind::privateOne}, {"172.32.0.1", addressKind::publicOne},
      {"192.168.0.10", addressKind::privateOne}, {"100.64.0.1", addressKind::privateOne},
      {"100.127.255.254", addressKind::privateOne}, {"100.128.0.1", addressKind::publicOne},
      {"203.0.113.5", addressKind::publicOne},
  };
  for (const auto& r : rows) {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, r.ip, &a), 1);
    EXPECT_EQ(classifyIPv4(ntohl(a.s_addr)), r.kind) << r.ip;
  }
}

}  // namespace
}  // namespace pelmar::platform
