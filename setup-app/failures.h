#pragma once
// The two failures every setup flow throws and shows: the message is the
// owner's text as it stands; the code is a machine word for callers.
#include <optional>
#include <stdexcept>
#include <string>

namespace setupapp {

class ClaudeSetupFailure : public std::runtime_error {
 public:
  explicit ClaudeSetupFailure(std::string message, std::optional<std::string> code = std::nullopt)
      : std::runtime_error(message), message(std::move(message)), code(std::move(code)) {}
  std::string message;
  std::optional<std::string> code;
};

class HostSetupFailure : public std::runtime_error {
 public:
  explicit HostSetupFailure(std::string message) : std::runtime_error(message), message(std::move(message)) {}
  std::string message;
};

}  // namespace setupapp
