#pragma once
// The alert that takes a one-time setup code before a project is chosen,
// shared by every connect flow that redeems one.
#include <cstddef>
#include <optional>
#include <string>

namespace window {
class Backend;
}

namespace setupapp {

// Asks for the code in a secure field of 360 x 25 points, with the buttons
// "Choose project" and "Cancel". Returns the code trimmed of white space and
// newlines, or nothing when the owner did not choose the project; the field
// is emptied either way.
// Whether a code begins with the prefix and has at most limit characters
// (of valid UTF-8). The service judges the rest.
bool setupCodeWithin(const std::string& code, const std::string& prefix, size_t limit);

std::optional<std::string> askSetupCode(window::Backend& backend, const std::string& message,
                                        const std::string& informative, const std::string& placeholder = "");

}  // namespace setupapp
