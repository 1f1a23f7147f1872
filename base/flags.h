#pragma once
// Command-line flags with Go's conventions: -name or --name, -name=value or
// -name value, bare Booleans, durations like 1m30s, parsing stops at "--" or
// the first non-flag; errors print the message and usage and exit 2.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  // The returned pointers stay valid for the FlagSet's life.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def, const std::string& usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args (without the program name). On kError `message` holds the
  // error line ("flag provided but not defined: -x").
  Outcome Parse(const std::vector<std::string>& args, std::string* message);
  // "Usage of <program>:" and the flags in alphabetical order.
  std::string Usage() const;
  // Parse that prints to stderr and exits 2 on error, 0 on -h/-help.
  void ParseOrExit(const std::vector<std::string>& args);
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  struct Flag;
  std::string program_;
  std::map<std::string, std::shared_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

// Go's time.ParseDuration and Duration.String.
Result<std::chrono::nanoseconds> ParseDuration(const std::string& s);
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
