#include "app/flags.h"

#include <cstdio>

#include "util/text.h"

namespace pelmar::app {

void flagSet::addString(const std::string& name, std::string defaultValue, std::string usage) {
  flags_[name] = flag{false, defaultValue, defaultValue, std::move(usage)};
}

void flagSet::addBool(const std::string& name, bool defaultValue, std::string usage) {
  std::string v = defaultValue ? "true" : "false";
  flags_[name] = flag{true, v, v, std::move(usage)};
}

std::string flagSet::str(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.value;
}

bool flagSet::boolean(const std::string& name) const { return str(name) == "true"; }

std::string flagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.isBool) out += " string";
    out += "\n    \t" + f.usage;
    if (!f.isBool && !f.defaultValue.empty()) out += " (default " + quote(f.defaultValue) + ")";
    out += "\n";
  }
  return out;
}

flagSet::outcome flagSet::parse(const std::vector<std::string>& args) {
  auto fail = [&](const std::string& msg) {
    std::fprintf(stderr, "%s\n%s", msg.c_str(), usage().c_str());
    return outcome::error;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::string body = a.substr(1);
    if (body[0] == '-') {
      if (body.size() == 1) {  // "--" ends the flags
        ++i;
        break;
      }
      body = body.substr(1);
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        std::fprintf(stderr, "%s", usage().c_str());
        return outcome::help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    flag& f = it->second;
    if (f.isBool) {
      if (!hasValue) {
        value = "true";
      } else {
        std::string v = toLowerASCII(value);
        if (v == "1" || v == "t" || v == "true") value = "true";
        else if (v == "0" || v == "f" || v == "false") value = "false";
        else return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    f.value = value;
    given_[name] = true;
  }
  rest_.assign(args.begin() + long(i), args.end());
  return outcome::ok;
}

}  // namespace pelmar::app
