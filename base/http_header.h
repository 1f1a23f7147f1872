#pragma once
// Header field values as the HTTP client checks them before it sends a
// request, for callers that keep a value for later requests.
#include <string_view>

namespace base {

// Whether value can be sent as a header field's value: no control character
// but the tab (a line break would start a header of its own).
bool ValidHeaderValue(std::string_view value);

}  // namespace base
