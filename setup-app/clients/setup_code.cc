/*
 * Checks the form of a one-time setup code and runs the secure-field alert that asks for it,
 * returning the code trimmed.
 */
#include "setup-app/clients/setup_code.h"

#include <memory>

#include "base/utf8.h"
#include "platform/window/window.h"
#include "setup-app/core/text.h"

namespace setupapp {

bool acceptableSetupCode(const std::string& code, const std::string& prefix, size_t limit) {
  // rfind at position 0 matches only a prefix at the very start of the code.
  if (code.rfind(prefix, 0) != 0) return false;
  size_t characters = 0;
  // Counts decoded code points, not bytes: i advances by each rune's length n, so a two-byte é
  // counts once against limit.
  for (size_t i = 0; i < code.size(); ++characters) {
    uint32_t cp = 0;
    const size_t n = base::DecodeRune(code, i, cp);
    // Refuses undecodable bytes (n is 0), C0 controls including tab and newline, DEL and U+0080 to
    // U+009F.
    if (n == 0 || cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
    i += n;
  }
  return characters <= limit;
}

std::optional<std::string> askSetupCode(window::Backend& backend, const std::string& message,
                                        const std::string& informative, const std::string& placeholder) {
  window::AlertSpec ask;
  ask.message = message;
  ask.informative = informative;
  ask.accessory = std::make_shared<window::AccessoryView>();
  ask.accessory->size = {360, 25};
  window::Control field;
  field.kind = window::ControlKind::kSecureTextField;
  field.frame = {0, 0, 360, 25};
  field.placeholder = placeholder;
  ask.accessory->Add(field);
  ask.buttons = {"Choose project", "Cancel"};
  const int asked = backend.RunAlert(ask);
  // The code is taken out of the field, which is left empty.
  std::string code = trimWhitespaceAndNewlines(ask.accessory->controls[0].text);
  ask.accessory->controls[0].text.clear();
  // RunAlert gives the pressed button's tag; 1000 is the first, Choose project, so Cancel gives
  // nothing.
  if (asked != 1000) return std::nullopt;
  return code;
}

}  // namespace setupapp
