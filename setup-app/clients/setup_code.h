#pragma once
// The alert that takes a one-time setup code before a project is chosen,
// and the form every such code has, shared by every connect flow that
// redeems one.
#include <cstddef>
#include <optional>
#include <string>

namespace window {
class Backend;
}

namespace setupapp {

// Whether a code (already trimmed) begins with the prefix and has at most
// limit characters of valid UTF-8, none of them a control character: a
// pasted code with a line break or an escape inside is refused here, never
// sent. The service judges the rest.
bool acceptableSetupCode(const std::string& code, const std::string& prefix, size_t limit);

// Asks for the code in a secure field of 360 x 25 points, with the buttons
// "Choose project" and "Cancel". Returns the code trimmed of white space and
// newlines, or nothing when the owner did not choose the project; the field
// is emptied either way.
std::optional<std::string> askSetupCode(window::Backend& backend, const std::string& message,
                                        const std::string& informative, const std::string& placeholder = "");

}  // namespace setupapp
