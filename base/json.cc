#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>
#include <vector>

namespace base::json {
namespace {

using Members = std::vector<std::pair<const std::string*, const Value*>>;

// An object's members in the order they are written.
[[gnu::noinline]] Members MembersOf(const Value& v, KeyOrder order) {
  Members members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
  if (order == KeyOrder::kSorted) {
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(
          a.first->begin(), a.first->end(), b.first->begin(), b.first->end(),
          [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
  }
  return members;
}

// Writes anything but an array or an object; false when JSON cannot hold it
// (said in *err).
[[gnu::noinline]] bool WriteScalar(std::string& out, const Value& v, bool doubles, Error* err) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_integer:
      if (doubles) *err = AppendNumber(out, static_cast<double>(v.get<int64_t>()));
      else out += std::to_string(v.get<int64_t>());
      return !*err;
    case Value::value_t::number_unsigned:
      if (doubles) *err = AppendNumber(out, static_cast<double>(v.get<uint64_t>()));
      else out += std::to_string(v.get<uint64_t>());
      return !*err;
    case Value::value_t::number_float:
      *err = AppendNumber(out, v.get<double>());
      return !*err;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return true;
    case Value::value_t::binary:
      if (auto text = NumberTextOf(v)) {
        if (!doubles) {
          out += *text;
          return true;
        }
        double d = 0;
        std::from_chars(text->data(), text->data() + text->size(), d);
        *err = AppendNumber(out, d);
        return !*err;
      }
      [[fallthrough]];
    default:
      *err = NewError("value cannot be written as JSON");
      return false;
  }
}

// Deep plans recurse thousands of levels, so a frame here holds as little
// as it can: the leaves and the member lists are made elsewhere.
bool WriteValue(std::string& out, const Value& v, KeyOrder order, bool doubles, Error* err) {
  if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      if (!WriteValue(out, v[i], order, doubles, err)) return false;
    }
    out += ']';
    return true;
  }
  if (v.is_object()) {
    const Members members = MembersOf(v, order);
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      AppendString(out, *members[i].first);
      out += ':';
      if (!WriteValue(out, *members[i].second, order, doubles, err)) return false;
    }
    out += '}';
    return true;
  }
  return WriteScalar(out, v, doubles, err);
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

Error AppendNumber(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) return NewError("unsupported number");
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return nullptr;
  }
  // The layout is ours, since fixed form would print large values' exact
  // binary expansion (123456789012345683968) instead of the shortest digits
  // padded with zeros (123456789012345680000).
  const DecimalDigits shortest = ShortestDigits(d);
  const std::string& digits = shortest.digits;
  const int exp = shortest.exp;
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
    return nullptr;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
  return nullptr;
}

Result<std::string> Write(const Value& v, KeyOrder order) {
  std::string out;
  Error err;
  if (!WriteValue(out, v, order, false, &err)) return err;
  return out;
}

Result<std::string> Canonical(const Value& v) {
  std::string out;
  Error err;
  if (!WriteValue(out, v, KeyOrder::kSorted, true, &err)) return err;
  return out;
}

Value NumberText(std::string_view text) {
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
}

std::optional<std::string_view> NumberTextOf(const Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const Value::binary_t& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

Value NumberAsRead(Value decoded, std::string_view text) {
  if (decoded.dump() == text) return decoded;
  return NumberText(text);
}

namespace {

// Past this many members a key is looked up in the index rather than by a scan.
constexpr size_t kIndexFrom = 16;

#ifdef OLVENRAY_TEST_HOOKS
thread_local uint64_t key_comparisons = 0;
#endif

}  // namespace

#ifdef OLVENRAY_TEST_HOOKS
uint64_t KeyComparisonsForTest() { return key_comparisons; }
#endif

bool ObjectBuilder::SameKey::operator()(const std::string& a, const std::string& b) const {
#ifdef OLVENRAY_TEST_HOOKS
  ++key_comparisons;
#endif
  return a == b;
}

ObjectBuilder::ObjectBuilder(Value& object) : members_(&object.get_ref<Value::object_t&>()) {}

Value& ObjectBuilder::Member(std::string key) {
  // The members as a list: the object's own emplace would look for the key
  // once more.
  Value::object_t::Container& members = *members_;
  if (members.size() < kIndexFrom) {
    for (auto& member : members) {
      if (SameKey()(member.first, key)) return member.second;
    }
  } else {
    if (index_.empty()) {
      for (size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].first, i);
    }
    auto [at, added] = index_.try_emplace(key, members.size());
    if (!added) return members[at->second].second;
  }
  members.emplace_back(std::move(key), nullptr);
  return members.back().second;
}

namespace {

// A leaf (a scalar or an empty array or object) in the library's own bytes.
[[gnu::noinline]] bool WriteLibraryLeaf(std::string& out, const Value& v, Error* err) {
  if (auto text = NumberTextOf(v)) {
    out += *text;
    return true;
  }
  if (v.is_binary()) {
    *err = NewError("value cannot be written as JSON");
    return false;
  }
  // The library would write null in their place.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    *err = NewError("unsupported number");
    return false;
  }
  try {
    out += v.dump(-1, ' ', false, Value::error_handler_t::strict);
    return true;
  } catch (const nlohmann::json::exception&) {
    *err = NewError("value cannot be written as JSON: a string is not UTF-8");
    return false;
  }
}

bool WriteIndentedValue(std::string& out, const Value& v, size_t depth, Error* err) {
  const bool object = v.is_object();
  if (!(object || v.is_array()) || v.empty()) return WriteLibraryLeaf(out, v, err);
  const std::string indent(2 * (depth + 1), ' ');
  out += object ? "{\n" : "[\n";
  if (object) {
    const Members members = MembersOf(v, KeyOrder::kSorted);
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ",\n";
      out += indent;
      if (!WriteLibraryLeaf(out, Value(*members[i].first), err)) return false;
      out += ": ";
      if (!WriteIndentedValue(out, *members[i].second, depth + 1, err)) return false;
    }
  } else {
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ",\n";
      out += indent;
      if (!WriteIndentedValue(out, v[i], depth + 1, err)) return false;
    }
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += object ? '}' : ']';
  return true;
}

}  // namespace

Result<std::string> WriteIndented(const Value& v) {
  std::string out;
  Error err;
  if (!WriteIndentedValue(out, v, 0, &err)) return err;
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

// Copies JSON text so that its strings hold only valid UTF-8: every byte of
// an invalid sequence, and every \u escape of a lone surrogate, becomes
// U+FFFD (nlohmann-json would refuse the whole text instead). Other text is
// copied unchanged, so a syntax error stays one. `grown` gets the output
// offset of each byte that became three, to map offsets back to the input.
std::string CoerceUTF8(std::string_view s, std::vector<size_t>& grown) {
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
      grown.push_back(out.size());
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The input offset of an offset into CoerceUTF8's output.
size_t InputOffset(size_t at, const std::vector<size_t>& grown) {
  size_t shift = 0;
  for (size_t p : grown) {
    if (p >= at) break;
    shift += std::min<size_t>(2, at - p);
  }
  return at - shift;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that may continue a number or a literal; any other ends it.
bool IsScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

// Our own words for what the library found wrong. Its messages quote the
// bytes last read, so only their fixed leading words are looked at.
std::string Describe(const nlohmann::detail::exception& ex) {
  if (ex.id == 406) return "number out of range";
  std::string_view m = ex.what();
  size_t dash = m.find(" - ");
  if (dash == std::string_view::npos) return "syntax error";
  m.remove_prefix(dash + 3);
  static const std::pair<std::string_view, const char*> kKinds[] = {
      {"unexpected end of input", "unexpected end of input"},
      {"invalid string: control character", "unescaped control character in string"},
      {"invalid string: missing closing quote", "unterminated string"},
      {"invalid string: ill-formed UTF-8", "invalid UTF-8 in string"},
      {"invalid string", "invalid escape in string"},
      {"invalid number", "invalid number"},
      {"invalid literal", "invalid literal"},
      {"unexpected '['", "unexpected '['"},
      {"unexpected '{'", "unexpected '{'"},
      {"unexpected ']'", "unexpected ']'"},
      {"unexpected '}'", "unexpected '}'"},
      {"unexpected ':'", "unexpected ':'"},
      {"unexpected ','", "unexpected ','"},
      {"unexpected string literal", "unexpected string"},
      {"unexpected number literal", "unexpected number"},
      {"unexpected", "unexpected literal"},
  };
  for (const auto& [lead, words] : kKinds) {
    if (m.substr(0, lead.size()) == lead) return words;
  }
  return "syntax error";
}

// Hands the library's events on to the target (a value builder or the
// caller's handler) and keeps the first error's place and kind.
template <class Target>
class Relay {
 public:
  explicit Relay(Target& to) : to_(to) {}
  bool null() { return to_.null(); }
  bool boolean(bool v) { return to_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return to_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return to_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& s) { return to_.number_float(v, s); }
  bool string(Value::string_t& v) { return to_.string(v); }
  bool binary(Value::binary_t& v) { return to_.binary(v); }
  bool start_object(std::size_t n) { return to_.start_object(n); }
  bool key(Value::string_t& v) { return to_.key(v); }
  bool end_object() { return to_.end_object(); }
  bool start_array(std::size_t n) { return to_.start_array(n); }
  bool end_array() { return to_.end_array(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    failed = true;
    this->position = position;
    what = Describe(ex);
    return false;
  }

  bool failed = false;
  size_t position = 0;  // bytes read when it failed, the failing one included
  std::string what;

 private:
  Target& to_;
};

// Builds the decoded value, its objects through ObjectBuilder. With
// Numbers::kKeepText each number is kept as NumberAsRead keeps it.
class Builder {
 public:
  Builder(Value& root, std::string_view text, Numbers numbers)
      : root_(root), text_(text), keep_texts_(numbers == Numbers::kKeepText) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Value::number_integer_t v) { return Put(Number(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return Put(Number(v)); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return Put(Number(v)); }
  bool string(Value::string_t& v) { return Put(std::move(v)); }
  bool binary(Value::binary_t& v) { return Put(Value(std::move(v))); }
  bool start_object(std::size_t) {
    Put(Value::object());
    open_.push_back({last_, ObjectBuilder(*last_)});
    return true;
  }
  bool key(Value::string_t& k) {
    slot_ = &open_.back().members->Member(std::move(k));
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Put(Value::array());
    open_.push_back({last_, std::nullopt});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

 private:
  struct Open {
    Value* value;
    std::optional<ObjectBuilder> members;  // none for an array
  };

  // Puts v where the next value goes; last_ points at it.
  bool Put(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
    } else if (!open_.back().members) {
      Value::array_t& items = open_.back().value->get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      last_ = &items.back();
    } else {
      *slot_ = std::move(v);
      last_ = slot_;
    }
    return true;
  }

  Value Number(Value decoded) {
    if (!keep_texts_) return decoded;
    return NumberAsRead(std::move(decoded), NextNumber());
  }

  // The library reports numbers in the order they stand in the text, so the
  // next number token after the last one is this number's text.
  std::string_view NextNumber() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '-' || (c >= '0' && c <= '9')) break;
      ++at_;
      if (c != '"') continue;
      while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
      ++at_;
    }
    const size_t start = std::min(at_, text_.size());
    while (at_ < text_.size() && IsScalarByte(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }

  Value& root_;
  std::string_view text_;
  bool keep_texts_;
  size_t at_ = 0;
  std::vector<Open> open_;
  Value* slot_ = nullptr;  // the member whose value comes next
  Value* last_ = nullptr;  // the value put last
};

template <class Target>
bool Run(const std::string& text, Relay<Target>& relay, bool strict) {
  return Value::sax_parse(text.begin(), text.end(), &relay, Value::input_format_t::json, strict);
}

}  // namespace

size_t FirstValue::Step(std::string_view in) {
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    switch (state_) {
      case State::kBefore:
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        start_ = taken_ + i;
        bytes_ += c;
        ++i;
        if (c == '{' || c == '[') {
          depth_ = 1;
          state_ = State::kNested;
        } else if (c == '"') {
          state_ = State::kString;
        } else if (IsScalarByte(c)) {
          state_ = State::kScalar;
        } else {
          state_ = State::kEnded;  // a stray byte is a value of its own, and an error
          return i;
        }
        continue;
      case State::kScalar: {
        size_t j = i;
        while (j < in.size() && IsScalarByte(in[j])) ++j;
        bytes_.append(in.substr(i, j - i));
        // The byte that ends it is not the value's.
        if (j < in.size()) state_ = State::kEnded;
        return j;
      }
      case State::kString: {
        size_t j = in.find_first_of("\"\\", i);
        if (j == std::string_view::npos) {
          bytes_.append(in.substr(i));
          return in.size();
        }
        bytes_.append(in.substr(i, j + 1 - i));
        i = j + 1;
        if (in[j] == '\\') {
          state_ = State::kEscape;
        } else if (depth_ == 0) {
          state_ = State::kEnded;
          return i;
        } else {
          state_ = State::kNested;
        }
        continue;
      }
      case State::kEscape:
        bytes_ += c;
        ++i;
        state_ = State::kString;
        continue;
      case State::kNested: {
        size_t j = in.find_first_of("\"{}[]", i);
        if (j == std::string_view::npos) {
          bytes_.append(in.substr(i));
          return in.size();
        }
        bytes_.append(in.substr(i, j + 1 - i));
        i = j + 1;
        const char d = in[j];
        if (d == '"') {
          state_ = State::kString;
        } else if (d == '{' || d == '[') {
          // No need to read on: the value is refused.
          if (++depth_ > static_cast<size_t>(kMaxDepth)) {
            too_deep_ = true;
            state_ = State::kEnded;
            return i;
          }
        } else if (--depth_ == 0) {
          state_ = State::kEnded;
          return i;
        }
        continue;
      }
      case State::kEnded:
        return i;
    }
  }
  return i;
}

size_t FirstValue::Feed(std::string_view data) {
  if (Done()) return 0;
  if (limit_ > 0) data = data.substr(0, limit_ - taken_);
  const size_t n = Step(data);
  taken_ += n;
  if (!Done() && limit_ > 0 && taken_ == limit_) cut_ = true;
  return n;
}

Error FirstValue::DecodeInto(Sax* sax, Value* out, bool strict, BadUTF8 bad, size_t* error_at,
                             Numbers numbers) const {
  if (too_deep_) {
    return NewError("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) + " at byte " +
                    std::to_string(start_ + bytes_.size() - 1));
  }
  auto not_ended = [this] {
    return NewError("invalid JSON: value does not end within " + std::to_string(limit_) + " bytes");
  };
  // Only a number or a literal can be whole when the limit cuts it; anything
  // else is known to be unfinished without decoding megabytes to say so.
  if (cut_ && state_ != State::kScalar) return not_ended();
  std::vector<size_t> grown;
  const std::string text = bad == BadUTF8::kReplace ? CoerceUTF8(bytes_, grown) : bytes_;
  bool ok = false;
  bool failed = false;
  size_t position = 0;
  std::string what;
  auto run = [&](auto& target) {
    Relay<std::remove_reference_t<decltype(target)>> relay(target);
    ok = Run(text, relay, strict);
    failed = relay.failed, position = relay.position, what = std::move(relay.what);
  };
  if (sax) {
    run(*sax);
  } else {
    Value v;
    Builder builder(v, text, numbers);
    run(builder);
    if (ok) *out = std::move(v);
  }
  if (ok) return nullptr;
  if (!failed) return NewError("invalid JSON: value not accepted at byte " + std::to_string(start_));
  // The library counts the failing byte among those read.
  size_t at = std::min(position > 0 ? position - 1 : 0, text.size());
  at = bytes_.empty() ? taken_ : start_ + InputOffset(at, grown);
  if (error_at) *error_at = at;
  if (cut_ && at >= taken_) return not_ended();
  return NewError("invalid JSON: " + what + " at byte " + std::to_string(at));
}

Result<Value> FirstValue::Decode() const {
  Value v;
  if (Error err = DecodeInto(nullptr, &v, false)) return err;
  return v;
}

namespace {

// After an exact value only white space may follow; the library would stop
// at a NUL byte as if the input ended there.
Error CheckRest(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (!IsSpace(text[i])) return NewError("invalid JSON: data after the value at byte " + std::to_string(i));
  }
  return nullptr;
}

}  // namespace

Result<Value> ParsePrefix(std::string_view text, size_t limit) {
  FirstValue value(limit);
  value.Feed(text);
  return value.Decode();
}

Result<std::optional<Value>> ParseArrivingPrefix(std::string_view text) {
  FirstValue value;
  value.Feed(text);
  if (!value.Started()) return std::optional<Value>();
  Value v;
  size_t at = 0;
  if (Error err = value.DecodeInto(nullptr, &v, false, BadUTF8::kReplace, &at)) {
    // A value not yet ended whose only fault is where the text stops may
    // still be completed by more bytes.
    if (!value.Done() && at >= value.Taken()) return std::optional<Value>();
    return err;
  }
  return std::optional<Value>(std::move(v));
}

Result<Value> ParseExact(std::string_view text, BadUTF8 bad, Numbers numbers) {
  FirstValue value;
  const size_t used = value.Feed(text);
  Value v;
  if (Error err = value.DecodeInto(nullptr, &v, true, bad, nullptr, numbers)) return err;
  if (Error err = CheckRest(text, used)) return err;
  return v;
}

Error ParseExact(std::string_view text, Sax& sax) {
  FirstValue value;
  const size_t used = value.Feed(text);
  if (Error err = value.DecodeInto(&sax, nullptr, true)) return err;
  return CheckRest(text, used);
}

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  // Where the value at text[i] ends, by the decoder's own scanner.
  auto skip_value = [&text](size_t i) {
    FirstValue value;
    return i + value.Feed(text.substr(i));
  };
  auto skip_space = [&text](size_t i) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    return i;
  };
  size_t i = skip_space(0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skip_space(i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = skip_value(i);
    std::string_view raw_key = text.substr(i, key_end - i);
    bool match;
    if (raw_key.find('\\') == std::string_view::npos) {
      match = raw_key.size() == key.size() + 2 && raw_key.substr(1, key.size()) == key;
    } else {
      // An escaped key ("pay\u006coad") is compared by what it decodes to.
      auto decoded = ParseExact(raw_key);
      match = decoded.ok() && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
    }
    i = skip_space(key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    const size_t value_start = skip_space(i + 1);
    const size_t value_end = skip_value(value_start);
    if (match) found = text.substr(value_start, value_end - value_start);
    i = skip_space(value_end);
    if (i < text.size() && text[i] == ',') i = skip_space(i + 1);
    else break;
  }
  return found;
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

const Value* Member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* StringMember(const Value& object, const char* key) {
  const Value* v = Member(object, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string StringMemberOr(const Value& object, const char* key, std::string_view fallback) {
  const std::string* s = StringMember(object, key);
  return s != nullptr ? *s : std::string(fallback);
}

}  // namespace base::json
