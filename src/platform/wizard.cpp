/*
 * Runs the console setup dialogue that turns answers into a saved configuration, and supplies its
 * terminal and network helpers. runSetup loads the existing file as defaults, then asks each
 * question through one wizard object whose ask, askNumber and choose all print to out_ and read
 * from in_. readLine and readKeys share the buffered_ string, so bytes read ahead by one question
 * are handed to the next. choose switches the terminal to raw mode only around each read. Outside
 * systems (address listing, S3 check, service install) come in through wizardHooks, so the same
 * dialogue can run against test descriptors.
 */
#include "platform/wizard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "config/file_io.h"
#include "platform/service.h"
#include "util/ids.h"
#include "util/text.h"

namespace pelmar::platform {

bool isTerminal(int inFd, int outFd) { return isatty(inFd) && isatty(outFd); }

addressKind classifyIPv4(uint32_t a) {
  // Compares only the top bits of the address with the network. For example, with bits 12,
  // 0xAC1F0001 and 0xAC100000 both shift right by 20 to 0xAC1 and match.
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  // The address 0 is skipped like the excluded ranges, so it lands in neither list.
  if (in(0x7F000000, 8) || in(0xA9FE0000, 16) || a == 0) return addressKind::skip;
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10))
    return addressKind::privateOne;
  return addressKind::publicOne;
}

// If getifaddrs fails, both lists come back empty and the dialogue falls back to its generic IP
// hint.
localAddresses localIPv4() {
  localAddresses out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    uint32_t a = 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      // Converted to host order so classifyIPv4 can compare prefixes with plain shifts.
      a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto& a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
      // The last four bytes of a v4-mapped address are the IPv4 address in network order, and they
      // are assembled big-endian into the same host-order value as the AF_INET branch.
      a = (uint32_t(a6.s6_addr[12]) << 24) | (uint32_t(a6.s6_addr[13]) << 16) | (uint32_t(a6.s6_addr[14]) << 8) |
          a6.s6_addr[15];
    } else {
      continue;
    }
    // Converted back to network order only to format the dotted text.
    in_addr addr{htonl(a)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    switch (classifyIPv4(a)) {
      case addressKind::publicOne: out.publicOnes.push_back(text); break;
      case addressKind::privateOne: out.privateOnes.push_back(text); break;
      case addressKind::skip: break;
    }
  }
  freeifaddrs(list);
  return out;
}

namespace {

// Raw key input for one read: no echo, no line editing, Ctrl+C as a byte.
class rawInput {
 public:
  // If tcgetattr fails, ok_ stays false, nothing is changed or restored, and choose falls back to
  // the default option.
  explicit rawInput(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    // With ISIG cleared, Ctrl+C arrives as byte 0x03 instead of a signal, and choose handles it
    // itself.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
    // With ICRNL cleared, Enter arrives as '\r' unchanged, which is why choose accepts both '\r'
    // and '\n'.
    raw.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR);
    // VMIN 1 with VTIME 0 makes read block until at least one byte arrives, with no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ok_ = tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~rawInput() { restore(); }
  rawInput(const rawInput&) = delete;
  rawInput& operator=(const rawInput&) = delete;
  bool ok() const { return ok_; }
  // Safe to call twice: ok_ is cleared after the first restore.
  void restore() {
    if (ok_) tcsetattr(fd_, TCSANOW, &saved_);
    ok_ = false;
  }

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
};

std::string numberRefusal(int64_t lo, int64_t hi) {
  return "Число от " + std::to_string(lo) + " до " + std::to_string(hi);
}

bool parseNumber(const std::string& s, int64_t lo, int64_t hi, int64_t& out) {
  // Digits only, so no sign can be typed. The 12-digit cap keeps stoll well inside int64_t and
  // away from its out-of-range exception.
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  // out is written even when the range check then fails. askNumber's loop only stops on an
  // accepted value, so the last write is the accepted one.
  out = std::stoll(s);
  return out >= lo && out <= hi;
}

}  // namespace

wizard::wizard(int inFd, int outFd) : tty(isTerminal(inFd, outFd)), in_(inFd), out_(outFd) {}

// Keeps writing until the whole text is out, because write may be partial. It retries on EINTR and
// gives up silently on any other error or a zero-byte write.
void wizard::print(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(out_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

void wizard::endOfInput() {
  print("\n");
  // std::exit does not unwind the stack, which is why choose restores the terminal before it can
  // reach this call.
  std::exit(1);
}

// Serves whole lines from buffered_ first, including bytes that choose left after Enter. At end of
// input, unterminated text is returned once as a final line, then false.
bool wizard::readLine(std::string& line) {
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    char buf[4096];
    ssize_t n = read(in_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (buffered_.empty()) return false;
      line = std::move(buffered_);
      buffered_.clear();
      return true;
    }
    buffered_.append(buf, size_t(n));
  }
}

std::string wizard::ask(const std::string& question, const std::string& def, const std::string& hint,
                        const validator& check) {
  for (;;) {
    std::string prompt = std::string(cyan) + "?" + reset + " " + bold + question + reset;
    if (!def.empty()) prompt += std::string(" ") + dim + "(" + def + ")" + reset;
    if (!hint.empty()) prompt += std::string("\n  ") + dim + hint + reset;
    prompt += "\n  › ";
    print(prompt);
    std::string line;
    if (!readLine(line)) endOfInput();
    std::string answer(trimSpace(line));
    // The default replaces an empty answer before validation, so a default is checked too. An
    // empty default with the required validator keeps asking.
    if (answer.empty()) answer = def;
    if (check) {
      // A refusal reprints the whole prompt on the next loop pass.
      if (std::string refusal = check(answer); !refusal.empty()) {
        print(std::string("  ") + red + refusal + reset + "\n");
        continue;
      }
    }
    return answer;
  }
}

int64_t wizard::askNumber(const std::string& question, int64_t def, int64_t lo, int64_t hi, const std::string& hint) {
  int64_t value = def;
  // The validator parses into value by reference, so the number comes out of the check itself and
  // the returned string is ignored.
  ask(question, std::to_string(def), hint, [&](const std::string& a) {
    return parseNumber(a, lo, hi, value) ? std::string() : numberRefusal(lo, hi);
  });
  return value;
}

void wizard::drawOptions(const std::vector<std::string>& options, size_t current, bool redraw) {
  std::string out;
  // ESC[nA moves the cursor up one line per option. Each option ends with a newline, so this
  // returns to the first option's line, and \r ESC[2K then clears each line before it is redrawn.
  if (redraw) out += "\033[" + std::to_string(options.size()) + "A";
  for (size_t i = 0; i < options.size(); i++) {
    if (i == current) {
      out += std::string("\r\033[2K  ") + cyan + "❯ " + options[i] + reset + "\n";
    } else {
      out += "\r\033[2K    " + options[i] + "\n";
    }
  }
  print(out);
}

// Bytes already in buffered_ are served before the descriptor is read, so keys typed ahead are not
// lost between questions.
int wizard::readKeys(char* buf, int max) {
  if (!buffered_.empty()) {
    int n = std::min<int>(max, int(buffered_.size()));
    buffered_.copy(buf, size_t(n));
    buffered_.erase(0, size_t(n));
    return n;
  }
  for (;;) {
    ssize_t n = read(in_, buf, size_t(max));
    if (n < 0 && errno == EINTR) continue;
    return int(n);
  }
}

size_t wizard::choose(const std::string& question, const std::vector<std::string>& options, size_t def) {
  print(std::string(cyan) + "?" + reset + " " + bold + question + reset + " " + dim + "(стрелки и Enter)" + reset +
        "\n");
  size_t n = options.size();
  if (!tty) {
    std::string list;
    for (size_t i = 0; i < n; i++) list += "  " + std::to_string(i + 1) + ") " + options[i] + "\n";
    print(list);
    // picked is one-based to match the printed list. With def 0, pressing Enter yields "1", picked
    // 1, and index 0.
    int64_t picked = int64_t(def) + 1;
    ask("Номер", std::to_string(def + 1), {}, [&](const std::string& a) {
      return parseNumber(a, 1, int64_t(n), picked) ? std::string() : "Введите число от 1 до " + std::to_string(n);
    });
    return size_t(picked - 1);
  }

  size_t current = def;
  drawOptions(options, current, false);
  for (;;) {
    char keys[8];
    int got;
    {
      rawInput raw(in_);
      // No raw mode means arrow keys cannot be read, so the default is taken without asking.
      if (!raw.ok()) return def;
      got = readKeys(keys, sizeof keys);
    }
    // On end of input or a read error, the option currently shown is kept.
    if (got <= 0) return current;
    // Several keys may arrive in one read (typed fast or pasted).
    for (int i = 0; i < got; i++) {
      unsigned char c = static_cast<unsigned char>(keys[i]);
      bool up = false, down = false;
      // ESC [ A/B and ESC O A/B are the normal and application-mode arrow sequences. The i + 2 <
      // got check means a sequence split across two reads is not recognised.
      if (c == 0x1B && i + 2 < got && (keys[i + 1] == '[' || keys[i + 1] == 'O') &&
          (keys[i + 2] == 'A' || keys[i + 2] == 'B')) {
        up = keys[i + 2] == 'A';
        down = !up;
        i += 2;
      } else if ((c == 0xE0 || c == 0x00) && i + 1 < got && (keys[i + 1] == 0x48 || keys[i + 1] == 0x50)) {
        // The Windows console's two-byte arrow codes.
        up = keys[i + 1] == 0x48;
        down = !up;
        i += 1;
      } else if (c == 'k') {
        up = true;
      } else if (c == 'j' || c == '\t') {
        down = true;
      } else if (c >= '1' && c <= '9' && size_t(c - '0') <= n) {
        current = size_t(c - '1');
      } else if (c == '\r' || c == '\n') {
        // Keys after Enter belong to the next question.
        buffered_.insert(0, keys + i + 1, size_t(got - i - 1));
        return current;
      } else if (c == 0x03) {
        endOfInput();
      }
      // Wraps around. With n 3, up from index 0 gives (0 + 2) % 3 = 2.
      if (up) current = (current + n - 1) % n;
      if (down) current = (current + 1) % n;
    }
    drawOptions(options, current, true);
  }
}

// Fills only the hooks left empty, so tests can replace any one of them. checkS3 stays empty
// unless given.
wizardHooks defaultHooks(wizardHooks h) {
  if (!h.canInstallService) h.canInstallService = canInstallService;
  if (!h.installService) h.installService = installService;
  if (!h.addresses) h.addresses = localIPv4;
  return h;
}

namespace {

std::string required(const std::string& a) { return a.empty() ? "Обязательное поле" : std::string(); }

bool isIP(const std::string& s) {
  // Sized for an in6_addr, which also holds the four bytes of an IPv4 address.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void askStorage(wizard& w, config::Config& c, const std::string& path, const wizardHooks& hooks) {
  size_t where = w.choose("Где хранить файлы из чата, аватарки и картинки",
                          {"На этом диске, в папке data/files (рекомендуется)",
                           "В S3-совместимом хранилище (Amazon S3, MinIO, Yandex Object Storage…)"},
                          c.Storage == "s3" ? 1 : 0);
  // Choosing local storage returns without touching the S3 fields, so earlier S3 settings stay in
  // the file.
  if (where == 0) {
    c.Storage = "local";
    return;
  }
  c.Storage = "s3";
  auto& s3 = c.S3;
  s3.Endpoint = w.ask("Адрес S3", s3.Endpoint,
                      "Например: https://s3.amazonaws.com, https://storage.yandexcloud.net, http://127.0.0.1:9000",
                      required);
  s3.Region = w.ask("Регион", s3.Region, "Можно оставить пусто, если хранилище его не требует.");
  s3.Bucket = w.ask("Бакет", s3.Bucket, "Бакет должен уже существовать; он остаётся закрытым — файлы отдаёт сервер.",
                    required);
  s3.Prefix = w.ask("Папка внутри бакета", s3.Prefix.empty() ? "pelmar/" : s3.Prefix);
  s3.AccessKey = w.ask("Access key", s3.AccessKey, {}, required);
  s3.SecretKey = w.ask("Secret key", s3.SecretKey, {}, required);
  s3.PathStyle = w.choose("Адреса вида host/bucket (нужно для MinIO)?", {"Да", "Нет"}, s3.PathStyle ? 0 : 1) == 0;
  if (!hooks.checkS3) {
    w.print(std::string("  ") + dim + "Проверить хранилище сейчас нельзя: настройки сохранятся — проверьте раздел s3 в " +
            path + " при первом запуске." + reset + "\n");
    return;
  }
  // A failed check only prints a warning, and the answers are kept either way.
  if (auto st = hooks.checkS3(s3); !st) {
    w.print(std::string("  ") + red + "Не удалось подключиться: " + st.error().text + reset + "\n");
    w.print(std::string("  ") + dim + "Настройки всё равно сохранятся — поправьте раздел s3 в " + path + "." + reset +
            "\n");
  } else {
    w.print(std::string("  ") + green + "✔" + reset + " Хранилище на месте\n");
  }
}

}  // namespace

Result<bool> runSetup(const std::string& path, const wizardHooks& given) {
  wizardHooks hooks = defaultHooks(given);
  wizard w(hooks.inFd, hooks.outFd);

  // 1. Start from the file as written (no environment, no resolved paths).
  config::Config c = config::defaultConfig();
  // An unreadable or undecodable file silently falls back to the defaults.
  if (auto text = config::readFile(path); text) {
    if (auto loaded = config::decodeConfig(*text); loaded) c = std::move(*loaded);
  }
  w.print(std::string("\n") + bold + cyan + "PELMAR" + reset + " — настройка сервера " + dim + config::buildVersion +
          reset + "\n" + dim + "Несколько вопросов. Enter — значение в скобках. Всё можно поменять потом в " + path +
          "." + reset + "\n\n");

  // 2. Name.
  c.Name = w.ask("Название сервера", c.Name, {}, [](const std::string& a) {
    size_t n = codePointCount(a);
    bool control = false;
    for (size_t i = 0; i < a.size();) control = control || isControl(decodeUTF8(a, i));
    return n >= 1 && n <= 48 && !control ? std::string() : "От 1 до 48 символов";
  });

  // 3. Port.
  int64_t currentPort = listenPort(c.Listen) > 0 ? listenPort(c.Listen) : config::defaultPort;
  std::string port = std::to_string(
      w.askNumber("Порт", currentPort, 1, 65535,
                  "Один номер для TCP (подключение, чат, файлы) и UDP (голос). Откройте его в брандмауэре."));
  // Always listens on every IPv4 interface; only the port comes from the answer.
  c.Listen = "0.0.0.0:" + port;

  // 4. Public IP.
  localAddresses local = hooks.addresses();
  std::string ipHint;
  if (!local.publicOnes.empty()) {
    ipHint = "У машины есть внешний адрес " + join(local.publicOnes, ", ") + " — тогда можно оставить пусто.";
  } else if (!local.privateOnes.empty()) {
    ipHint = "Адреса машины внутренние (" + join(local.privateOnes, ", ") +
             "): за роутером или в Docker укажите внешний IP.";
  } else {
    ipHint = "Пусто, если клиенты подключаются к адресу этой машины напрямую.";
  }
  c.PublicIP = w.ask("Внешний IP для голоса", c.PublicIP, ipHint, [](const std::string& a) {
    return a.empty() || isIP(a) ? std::string() : "Нужен IP-адрес, например 203.0.113.5";
  });

  // 5. TLS.
  size_t tlsDefault = c.TLS == "files" ? 1 : c.TLS == "off" ? 2 : 0;
  size_t tls = w.choose("Шифрование соединения",
                        {"Свой сертификат сервера, как в TeamSpeak: клиент сверяет отпечаток (рекомендуется)",
                         "Сертификат из файлов (например, Let's Encrypt)",
                         "Без TLS — сервер стоит за HTTPS-прокси (Caddy, nginx)"},
                        tlsDefault);
  auto exists = [](const std::string& a) {
    std::error_code ec;
    return !a.empty() && std::filesystem::exists(a, ec) ? std::string() : "Файл не найден";
  };
  if (tls == 0) {
    c.TLS = "auto";
  } else if (tls == 1) {
    c.TLS = "files";
    c.CertFile = w.ask("Файл сертификата (fullchain)", c.CertFile, {}, exists);
    c.KeyFile = w.ask("Файл закрытого ключа", c.KeyFile, {}, exists);
  } else {
    c.TLS = "off";
    // Without TLS, TrustProxy is switched on, but it is never switched off when another option is
    // chosen.
    c.TrustProxy = true;
  }

  // 6–7. Limits.
  c.MaxUsers = w.askNumber("Сколько человек одновременно на сервере", c.MaxUsers, 1, 1000);
  c.MaxUploadMB = w.askNumber("Предел одного файла в чате, МБ", c.MaxUploadMB, 1, 4096);
  // Keeps the total storage limit at least one file's size. MaxUploadMB 500 with StorageMB 100
  // gives StorageMB 500.
  c.StorageMB = std::max(c.StorageMB, c.MaxUploadMB);

  // 8. Storage.
  askStorage(w, c, path, hooks);

  // 9. The public list.
  bool listed = w.choose("Показывать сервер в общем списке серверов (directory.pelmar.chat)?", {"Да", "Нет"},
                         c.Listed ? 0 : 1) == 0;
  c.Listed = listed;
  if (listed) {
    // The suggestion comes from the saved public address, then the voice IP, then the first public
    // local address.
    std::string def = !c.PublicAddress.empty() ? c.PublicAddress
                      : !c.PublicIP.empty()    ? c.PublicIP
                      : !local.publicOnes.empty() ? local.publicOnes.front()
                                                  : std::string();
    std::string address = w.ask("Адрес, по которому к серверу подключаются", def,
                                "Домен или IP; порт дописывается, если он не 7700. Пусто — внешний IP, с которого "
                                "сервер сообщает о себе.");
    // The port is appended only when non-default and no colon is present. A bare IPv6 literal
    // contains colons, so it never gets one.
    if (!address.empty() && port != "7700" && address.find(':') == std::string::npos) address += ":" + port;
    c.PublicAddress = address;
  }

  // 10. Owner.
  size_t owner = w.choose("Владелец сервера",
                          {"Стану владельцем при первом входе с паролем владельца (рекомендуется)",
                           "Я знаю свой ID из клиента (Настройки → Профиль)"},
                          c.OwnerID.empty() ? 0 : 1);
  if (owner == 1) {
    // Lowercased both for the check and for storage, so mixed-case input is accepted and saved in
    // lowercase.
    c.OwnerID = toLowerASCII(w.ask("Ваш ID", c.OwnerID, {}, [](const std::string& a) {
      return isUserID(toLowerASCII(a)) ? std::string() : "ID — 32 символа 0-9 и a-f";
    }));
  } else {
    c.OwnerID.clear();
  }

  // 11. Owner password.
  std::vector<std::string> choices;
  if (!c.OwnerPassword.empty()) choices.push_back("Оставить прежний");
  choices.push_back("Сгенерировать");
  choices.push_back("Ввести свой");
  // The list changes with whether a password exists, so default 0 means keep when there is one and
  // generate when there is not. Keeping makes no change.
  const std::string& picked = choices[w.choose("Пароль владельца (для входа и восстановления прав)", choices, 0)];
  if (picked == "Сгенерировать") {
    c.OwnerPassword = newID();
  } else if (picked == "Ввести свой") {
    c.OwnerPassword = w.ask("Пароль владельца", {}, "Не короче 10 символов.", [](const std::string& a) {
      return codePointCount(a) >= 10 ? std::string() : "Не короче 10 символов";
    });
  }

  // 12–13. The file.
  if (auto st = config::writeConfig(path, c); !st) return failure(st.error());
  w.print(std::string("\n") + green + "✔" + reset + " Настройки сохранены: " + path + "\n" + "  Пароль владельца: " +
          bold + c.OwnerPassword + reset + "  (Серверы → «Вход владельца» в клиенте)\n" + "  Откройте порт " + port +
          " для TCP и UDP в брандмауэре (служба Windows делает это сама).\n");

  // 14. The service.
  if (hooks.canInstallService()) {
    if (w.choose(serviceOfferQuestion(), {"Да", "Нет"}, 0) == 0) {
      auto installed = hooks.installService(path);
      if (installed) {
        w.print(std::string(green) + "✔" + reset + " " + *installed + "\n");
        // After a successful service install, false is returned and the start-now question is
        // skipped.
        return false;
      }
      w.print(std::string("  ") + red + "Не получилось: " + installed.error().text + reset + "\n");
    }
  } else if (std::string hint = serviceRightsHint(); !hint.empty()) {
    w.print(hint + "\n");
  }

  // 15. Start now?
  return w.choose("Запустить сервер сейчас?", {"Да", "Нет"}, 0) == 0;
}

}  // namespace pelmar::platform
