#pragma once
// The failures setup flows throw. The two they show carry the owner's text
// as it stands and a machine word for callers; the third passes a system or
// codec error up as it came.
#include <optional>
#include <stdexcept>
#include <string>

#include "base/error.h"

namespace setupapp {

class ClaudeSetupFailure : public std::runtime_error {
 public:
  explicit ClaudeSetupFailure(std::string message, std::optional<std::string> code = std::nullopt)
      : std::runtime_error(message), message(std::move(message)), code(std::move(code)) {}
  std::string message;
  std::optional<std::string> code;
  // What failed underneath, for the log; the owner reads only `message`.
  base::Error cause;
};

class HostSetupFailure : public std::runtime_error {
 public:
  explicit HostSetupFailure(std::string message) : std::runtime_error(message), message(std::move(message)) {}
  std::string message;
};

// A failure of the file system or the JSON codec, passed up as it came:
// flows show their own fallback sentence for it, never its text.
class PlatformFailure : public std::runtime_error {
 public:
  explicit PlatformFailure(base::Error error) : std::runtime_error(base::Text(error)), error(std::move(error)) {}
  base::Error error;
};

// The failure a flow throws when a step returns err: the owner's text and
// code, with err kept as its cause.
inline ClaudeSetupFailure setupFailure(base::Error err, std::string message,
                                       std::optional<std::string> code = std::nullopt) {
  ClaudeSetupFailure failure(std::move(message), std::move(code));
  failure.cause = std::move(err);
  return failure;
}

}  // namespace setupapp
