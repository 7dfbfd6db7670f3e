#pragma once
// Errors as values. Only calls that std::expected also has are used, so that a
// later switch to the standard type touches this file alone.
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace pelmar {

struct Error {
  // The message: Russian when it is shown to a user, English when it is logged.
  std::string text;
  // A machine-readable reason for callers that need one (room entry, handshake).
  std::string code;
  // Room entry only: whether the refused user may knock.
  bool knock = false;
};

// A result nobody looks at is an error nobody handles: ignoring one does not
// compile. Where ignoring is right, cast to void and say why.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using base = tl::expected<T, Error>;

 public:
  using base::base;
  Result() = default;
  Result(const base& b) : base(b) {}
  Result(base&& b) : base(std::move(b)) {}
};
using Status = Result<void>;

inline tl::unexpected<Error> failure(std::string text, std::string code = {}) {
  return tl::unexpected<Error>(Error{std::move(text), std::move(code), false});
}
inline tl::unexpected<Error> failure(Error e) { return tl::unexpected<Error>(std::move(e)); }

// "prefix: cause", the way errors are wrapped with context on their way up.
inline tl::unexpected<Error> wrapped(const std::string& prefix, const Error& cause) {
  return tl::unexpected<Error>(Error{prefix + ": " + cause.text, cause.code, cause.knock});
}

inline Status ok() { return {}; }

}  // namespace pelmar

// Broken invariants end the process: they are bugs, not input errors.
#define PELMAR_ASSERT(cond)                                                   \
  do {                                                                        \
    if (!(cond)) ::pelmar::assertionFailed(#cond, __FILE__, __LINE__);         \
  } while (0)

namespace pelmar {
[[noreturn]] void assertionFailed(const char* what, const char* file, int line);
}
