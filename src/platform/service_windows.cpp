// The service layer on Windows: the Service Control Manager, "icacls" for
// the folder rights of the virtual service account and "netsh" for the
// firewall rule.
#include <windows.h>
#include <tlhelp32.h>
#include <winsvc.h>

#include <io.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/service.h"
#include "util/log.h"

namespace pelmar::platform {
namespace {

constexpr const wchar_t* serviceNameW = L"PELMAR";
constexpr const wchar_t* accountW = L"NT SERVICE\\PELMAR";
constexpr const char* needAdmin = "запустите командную строку от имени администратора";

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == '\r' || s[i] == '\n' || s[i] == ' ')) i++;
  return s.substr(i);
}

std::string systemError(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n && text ? trimmed(narrow(std::wstring(text, n))) : "ошибка " + std::to_string(code);
  if (text) LocalFree(text);
  return out;
}

std::string lastError() { return systemError(GetLastError()); }

// Closes a Service Control Manager handle when it goes out of scope.
class scHandle {
 public:
  explicit scHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~scHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  scHandle(const scHandle&) = delete;
  scHandle& operator=(const scHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD len = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &len) && e.TokenIsElevated;
  CloseHandle(token);
  return ok;
}

std::wstring executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return buf.substr(0, n);
    buf.resize(buf.size() * 2);
  }
}

std::wstring absolutePath(const std::wstring& p) {
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return out;
}

std::wstring folderOf(const std::wstring& p) {
  auto slash = p.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : p.substr(0, slash);
}

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

struct programResult {
  std::string error;  // empty when the program ran and ended with status 0
  std::string output;
};

// Runs a system program without a console window and collects its output.
programResult runProgram(const std::wstring& program, const std::vector<std::wstring>& args) {
  programResult r;
  std::wstring cmd = quoteArg(program);
  for (const auto& a : args) cmd += L" " + quoteArg(a);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    r.error = lastError();
    return r;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                                &pi);
  CloseHandle(writeEnd);
  if (!started) {
    r.error = lastError();
    CloseHandle(readEnd);
    return r;
  }
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
  CloseHandle(readEnd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  if (code != 0) r.error = "exit status " + std::to_string(code);
  return r;
}

std::wstring systemProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return name;
  return std::wstring(dir, n) + L"\\" + name;
}

void deleteFirewallRule() {
  (void)runProgram(systemProgram(L"netsh.exe"), {L"advfirewall", L"firewall", L"delete", L"rule", L"name=PELMAR"});
}

// Waits until the service reports the stopped state, polling every 500 ms.
void waitStopped(SC_HANDLE svc, int attempts) {
  SERVICE_STATUS st{};
  for (int i = 0; i < attempts; i++) {
    if (!QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED) return;
    Sleep(500);
  }
}

std::string logPathFor(const std::wstring& configPath) { return narrow(folderOf(configPath) + L"\\pelmar.log"); }

// ---- Running as the service.

struct serviceRun {
  std::function<void()> cancel;
  HANDLE done = nullptr;         // raised when the process is about to exit
  HANDLE stopRequest = nullptr;  // raised by the manager's stop or shutdown
  HANDLE dispatcherEnded = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  SERVICE_STATUS status{};
};
serviceRun* current = nullptr;
bool runningAsService = false;

void report(DWORD state, DWORD accepted, DWORD waitHint = 0) {
  current->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  current->status.dwCurrentState = state;
  current->status.dwControlsAccepted = accepted;
  current->status.dwWaitHint = waitHint;
  SetServiceStatus(current->statusHandle, &current->status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: SetServiceStatus(current->statusHandle, &current->status); return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: SetEvent(current->stopRequest); return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  current->statusHandle = RegisterServiceCtrlHandlerExW(serviceNameW, controlHandler, nullptr);
  if (!current->statusHandle) return;
  report(SERVICE_START_PENDING, 0);
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  HANDLE waits[2] = {current->done, current->stopRequest};
  DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (which == WAIT_OBJECT_0) {
    // The server ended on its own (a restart after an update, a fatal end):
    // a failure for the manager, whose recovery starts it again.
    current->status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    current->status.dwServiceSpecificExitCode = 1;
    report(SERVICE_STOPPED, 0);
    return;
  }
  report(SERVICE_STOP_PENDING, 0, 8000);
  current->cancel();
  WaitForSingleObject(current->done, 8000);
  current->status.dwWin32ExitCode = NO_ERROR;
  report(SERVICE_STOPPED, 0);
}

// A service runs in session 0 as a child of the Service Control Manager.
bool isWindowsService() {
  DWORD session = 1;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session != 0) return false;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD self = GetCurrentProcessId(), parent = 0;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  bool fromManager = false;
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more && parent; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) fromManager = _wcsicmp(e.szExeFile, L"services.exe") == 0;
  }
  CloseHandle(snap);
  return fromManager;
}

// Opens the server's one port for TCP and UDP, for this executable only.
// Never fails: the message tells the operator what happened.
std::string openFirewall(const std::string& executable, const std::string& configPath) {
  std::string port = std::to_string(configuredPort(configPath));
  deleteFirewallRule();  // a rule left by an earlier installation
  for (const wchar_t* protocol : {L"TCP", L"UDP"}) {
    auto r = runProgram(systemProgram(L"netsh.exe"),
                        {L"advfirewall", L"firewall", L"add", L"rule", L"name=PELMAR", L"dir=in", L"action=allow",
                         std::wstring(L"protocol=") + protocol, L"localport=" + wide(port),
                         L"program=" + wide(executable)});
    if (!r.error.empty())
      return "Не удалось открыть порт в брандмауэре Windows (" + r.error + " " + trimmed(r.output) + ") — откройте " +
             port + " TCP и UDP вручную.";
  }
  return "Порт " + port + " (TCP и UDP) открыт в брандмауэре Windows.";
}

}  // namespace

Result<std::string> installService(const std::string& configPath) {
  if (!elevated()) return failure(needAdmin);
  std::wstring exe = executablePath();
  std::wstring config = absolutePath(wide(configPath));
  if (GetFileAttributesW(config.c_str()) == INVALID_FILE_ATTRIBUTES)
    return failure("нет " + narrow(config) + ": сначала запустите сервер или pelmar-server setup");
  scHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return failure(lastError());
  if (scHandle existing(OpenServiceW(scm.get(), serviceNameW, SERVICE_QUERY_STATUS)); existing)
    return failure("служба PELMAR уже установлена (удалить: pelmar-server uninstall-service)");

  std::wstring binary = quoteArg(exe) + L" -config " + quoteArg(config);
  scHandle svc(CreateServiceW(scm.get(), serviceNameW, L"PELMAR voice server", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary.c_str(),
                              nullptr, nullptr, nullptr, accountW, nullptr));
  if (!svc) return failure(lastError());

  std::wstring description = wide("Сервер голосовой связи PELMAR (" + narrow(config) + ")");
  SERVICE_DESCRIPTIONW desc{description.data()};
  ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc);
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
  SERVICE_FAILURE_ACTIONSW failures{86400, nullptr, nullptr, 3, actions};
  ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failures);
  SERVICE_FAILURE_ACTIONS_FLAG nonCrash{TRUE};
  ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &nonCrash);

  std::wstring folder = folderOf(config);
  auto grant = runProgram(systemProgram(L"icacls.exe"),
                          {folder, L"/grant", std::wstring(accountW) + L":(OI)(CI)M", L"/T", L"/Q"});
  if (!grant.error.empty()) {
    DeleteService(svc.get());
    return failure("права на папку " + narrow(folder) + ": " + grant.error + " " + trimmed(grant.output));
  }
  if (_wcsicmp(folderOf(exe).c_str(), folder.c_str()) != 0)
    (void)runProgram(systemProgram(L"icacls.exe"), {exe, L"/grant", std::wstring(accountW) + L":RX", L"/Q"});

  std::string firewall = openFirewall(narrow(exe), narrow(config));
  std::string log = logPathFor(config);
  if (!StartServiceW(svc.get(), 0, nullptr))
    return failure("служба создана, но не запустилась: " + lastError() + " (журнал: " + log + ")");
  return "Служба PELMAR установлена и запущена: автозапуск с Windows, перезапуск при сбое.\nЖурнал: " + log + "\n" +
         firewall;
}

Result<std::string> uninstallService() {
  if (!elevated()) return failure(needAdmin);
  scHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return failure(lastError());
  scHandle svc(OpenServiceW(scm.get(), serviceNameW, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!svc) return failure("служба PELMAR не установлена");
  SERVICE_STATUS st{};
  if (ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) waitStopped(svc.get(), 20);
  if (!DeleteService(svc.get())) return failure(lastError());
  deleteFirewallRule();
  return std::string("Служба PELMAR остановлена и удалена; config.json и data/ остались на месте.");
}

Result<std::string> restartService() {
  scHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return std::string();
  // Whether it runs is readable without rights; stopping it is not.
  {
    scHandle query(OpenServiceW(scm.get(), serviceNameW, SERVICE_QUERY_STATUS));
    SERVICE_STATUS st{};
    if (!query || !QueryServiceStatus(query.get(), &st) || st.dwCurrentState != SERVICE_RUNNING) return std::string();
  }
  if (!elevated()) return failure("запустите от имени администратора: Restart-Service PELMAR");
  scHandle svc(OpenServiceW(scm.get(), serviceNameW, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS));
  if (!svc) return failure(lastError());
  SERVICE_STATUS st{};
  if (ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) waitStopped(svc.get(), 30);
  if (!StartServiceW(svc.get(), 0, nullptr)) return failure(lastError());
  return std::string("Служба PELMAR перезапущена.");
}

bool canInstallService() { return elevated(); }

std::string serviceOfferQuestion() {
  return "Установить как службу Windows (автозапуск, перезапуск при сбое, порт в брандмауэре)?";
}
std::string serviceRightsHint() {
  return "  Чтобы сервер запускался с Windows: \033[2mpelmar-server install-service\033[0m в командной строке от "
         "имени администратора.";
}

bool managedByService() {
  const char* id = std::getenv("INVOCATION_ID");
  return (id && *id) || runningAsService;
}

std::function<void()> asService(const std::string& configPath, std::function<void()> stop) {
  if (!isWindowsService()) return [] {};
  runningAsService = true;
  std::wstring config = absolutePath(wide(configPath));
  std::wstring folder = folderOf(config);
  SetCurrentDirectoryW(folder.c_str());
  if (auto fd = openServiceLog(logPathFor(config)); fd) {
    int logFd = *fd;
    setLogSink([logFd](std::string_view line) { (void)_write(logFd, line.data(), unsigned(line.size())); });
  }

  static serviceRun run;  // the dispatcher's callbacks reach it through `current`
  run.cancel = std::move(stop);
  run.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  run.stopRequest = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  run.dispatcherEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  current = &run;
  std::thread([] {
    try {
      SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(serviceNameW), serviceMain}, {nullptr, nullptr}};
      if (!StartServiceCtrlDispatcherW(table)) logLine("service: " + lastError());
    } catch (const std::exception& e) {
      logLine(std::string("service: ") + e.what());
    }
    SetEvent(current->dispatcherEnded);
  }).detach();
  return [] {
    SetEvent(current->done);
    WaitForSingleObject(current->dispatcherEnded, 5000);
  };
}

}  // namespace pelmar::platform
