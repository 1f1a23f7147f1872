#include "base/json.h"
#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

namespace base::json {
namespace {

void WriteValue(std::string& out, const Value& v, KeyOrder order, bool doubles) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      if (doubles) AppendNumber(out, static_cast<double>(v.get<int64_t>()));
      else out += std::to_string(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      if (doubles) AppendNumber(out, static_cast<double>(v.get<uint64_t>()));
      else out += std::to_string(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      AppendNumber(out, v.get<double>());
      return;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        WriteValue(out, e, order, doubles);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      std::vector<std::pair<const std::string*, const Value*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (order == KeyOrder::kSorted) {
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
          return std::lexicographical_compare(
              a.first->begin(), a.first->end(), b.first->begin(), b.first->end(),
              [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
        });
      }
      out += '{';
      bool first = true;
      for (const auto& [k, val] : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, *k);
        out += ':';
        WriteValue(out, *val, order, doubles);
      }
      out += '}';
      return;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      throw std::invalid_argument("value cannot be written as JSON");
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = DecodeRune(s, i, cp);
    bool valid = len > 0;
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
}

void AppendNumber(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) throw std::invalid_argument("unsupported number");
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form;
  // the layout is ours, since fixed form would print large values' exact
  // binary expansion (123456789012345683968) instead of the shortest digits
  // padded with zeros (123456789012345680000).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (d < 0) out += '-';
  double a = std::fabs(d);
  if (a >= 1e-6 && a < 1e21) {
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out += '.';
      out.append(digits, static_cast<size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
}

std::string Write(const Value& v, KeyOrder order) {
  std::string out;
  WriteValue(out, v, order, false);
  return out;
}

std::string Canonical(const Value& v) {
  std::string out;
  WriteValue(out, v, KeyOrder::kSorted, true);
  return out;
}

namespace {

int HexValue(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Length of the valid multi-byte UTF-8 sequence at s[i], or 0.
size_t ValidUTF8Length(std::string_view s, size_t i) {
  uint32_t cp = 0;
  size_t len = DecodeRune(s, i, cp);
  return len > 1 ? len : 0;
}

}  // namespace

std::string CoerceUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!in_string) {
      if (c == '"') in_string = true;
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += '"';
      ++i;
    } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == 'u') {
      int u = HexValue(s, i + 2);
      if (u >= 0xD800 && u <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
          HexValue(s, i + 8) >= 0xDC00 && HexValue(s, i + 8) <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        out += '\\';
        ++i;  // the "u" and its digits are copied as plain text
      }
    } else if (c == '\\') {
      out.append(s.substr(i, std::min<size_t>(2, s.size() - i)));
      i += 2;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t len = ValidUTF8Length(s, i)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Refusals the parser would not make itself: a byte order mark (which it
// skips) and nesting beyond kMaxDepth in the first value of text.
Error CheckStart(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return NewError("invalid JSON: invalid character looking for beginning of value");
  }
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return nullptr;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return NewError("invalid JSON: exceeded max depth");
        break;
      case ']':
      case '}':
        if (--depth <= 0) return nullptr;
        break;
      default:
        if (depth == 0 && !IsJsonSpace(c)) return nullptr;  // a scalar: no nesting
    }
  }
  return nullptr;
}

// End of the string token that starts at text[i] (the opening quote).
size_t SkipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

// End of the (well-formed) value that starts at text[i].
size_t SkipValue(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return SkipString(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = SkipString(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !IsJsonSpace(text[i])) ++i;
  return i;
}

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = SkipString(text, i);
    std::string_view raw_key = text.substr(i, key_end - i);
    bool match;
    if (raw_key.find('\\') == std::string_view::npos) {
      match = raw_key.size() == key.size() + 2 && raw_key.substr(1, key.size()) == key;
    } else {
      // An escaped key ("pay\u006coad") is compared by what it decodes to.
      auto decoded = ParseExact(CoerceUTF8(raw_key));
      match = decoded.ok() && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
    }
    i = SkipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    const size_t value_start = SkipSpace(text, i + 1);
    const size_t value_end = SkipValue(text, value_start);
    if (match) found = text.substr(value_start, value_end - value_start);
    i = SkipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
    else break;
  }
  return found;
}

Result<Value> ParsePrefix(std::string_view text) {
  if (Error err = CheckStart(text)) return err;
  try {
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return NewError(std::string("invalid JSON: ") + e.what());
  }
}

Result<std::optional<Value>> ParseArrivingPrefix(std::string_view text) {
  if (Error err = CheckStart(text)) return err;
  try {
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;
    return std::optional<Value>(std::move(v));
  } catch (const Value::parse_error& e) {
    // An error past the last byte is the end of the input, not a fault in it.
    if (e.byte > text.size()) return std::optional<Value>();
    return NewError(std::string("invalid JSON: ") + e.what());
  } catch (const std::exception& e) {
    return NewError(std::string("invalid JSON: ") + e.what());
  }
}

Result<Value> ParseExact(std::string_view text) {
  if (Error err = CheckStart(text)) return err;
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return NewError(std::string("invalid JSON: ") + e.what());
  }
}

bool GetString(const Value& obj, const char* key, std::string& out) {
  if (!obj.is_object()) return obj.is_null();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool GetBool(const Value& obj, const char* key, bool& out) {
  if (!obj.is_object()) return obj.is_null();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool GetInt(const Value& obj, const char* key, int64_t& out) {
  if (!obj.is_object()) return obj.is_null();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

bool GetDouble(const Value& obj, const char* key, double& out) {
  if (!obj.is_object()) return obj.is_null();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

}  // namespace base::json
