#pragma once
// Single-dash command-line flags in the usual Unix-tool style: "-name value",
// "-name=value", "--name"; boolean flags take no value ("-flag" or
// "-flag=false"); parsing stops at the first argument that is not a flag.
#include <map>
#include <string>
#include <vector>

namespace pelmar::app {

class flagSet {
 public:
  explicit flagSet(std::string name) : name_(std::move(name)) {}

  void addString(const std::string& name, std::string defaultValue, std::string usage);
  void addBool(const std::string& name, bool defaultValue, std::string usage);

  enum class outcome { ok, help, error };
  // Parses `args` (without the program name). Errors and help are printed to
  // standard error with the usage text.
  outcome parse(const std::vector<std::string>& args);

  std::string str(const std::string& name) const;
  bool boolean(const std::string& name) const;
  // Whether the flag was given on the command line, not merely defaulted.
  bool isSet(const std::string& name) const { return given_.count(name) > 0; }
  const std::vector<std::string>& rest() const { return rest_; }
  std::string usage() const;

 private:
  struct flag {
    bool isBool = false;
    std::string value, defaultValue, usage;
  };
  std::string name_;
  std::map<std::string, flag> flags_;
  std::map<std::string, bool> given_;
  std::vector<std::string> rest_;
};

}  // namespace pelmar::app
