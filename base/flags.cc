/*
 * A command-line flag parser modelled on Go's flag package, plus Go-style duration parsing and
 * formatting. Bool, String and Duration each build a shared Flag, register it by name in the
 * ordered map flags_, and return a pointer into it that Parse later writes. Parse consumes leading
 * flags and stores the remaining arguments in rest_. Usage lists flags in name order, and
 * ParseOrExit prints it, exiting 0 for help and 2 for an error. Duration flags are read by
 * ParseDuration and show their default through FormatDuration.
 */
#include "base/flags.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace base {

// Holds fields for all three kinds; only the one matching kind is read or written.
struct FlagSet::Flag {
  enum class Kind { kBool, kString, kDuration };
  Kind kind;
  std::string name;
  std::string usage;
  std::string def_value;  // the default as text, like Go's DefValue
  bool b = false;
  std::string s;
  std::chrono::nanoseconds d{0};

  // Go's flag.Value.Set; the error text is Go's errParse.
  bool Set(const std::string& value, std::string* err) {
    switch (kind) {
      case Kind::kString:
        s = value;
        return true;
      case Kind::kBool:
        if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
          b = true;
          return true;
        }
        if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
            value == "False") {
          b = false;
          return true;
        }
        *err = "parse error";
        return false;
      case Kind::kDuration: {
        auto parsed = ParseDuration(value);
        if (!parsed) {
          *err = "parse error";
          return false;
        }
        d = *parsed;
        return true;
      }
    }
    return false;
  }

  // Decides whether Usage prints "(default ...)": a false bool, an empty string and a zero
  // duration (formatted "0s") print none.
  bool DefaultIsZero() const {
    switch (kind) {
      case Kind::kBool: return def_value == "false";
      case Kind::kString: return def_value.empty();
      case Kind::kDuration: return def_value == "0s";
    }
    return true;
  }
};

namespace {

[[noreturn]] void Abort(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// A bad name or a second definition of a name stops the process with a message on stderr.
template <class F>
void Define(const std::string& program, std::map<std::string, std::shared_ptr<F>>* flags,
            const std::shared_ptr<F>& f) {
  // Programming errors, as in Go (which panics): the program stops here.
  if (f->name.empty() || f->name[0] == '-' || f->name.find('=') != std::string::npos) {
    Abort("flag " + Quote(f->name) + " begins with - or contains =");
  }
  if (flags->count(f->name)) Abort(program + " flag redefined: " + f->name);
  (*flags)[f->name] = f;
}

}  // namespace

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto f = std::make_shared<Flag>();
  f->kind = Flag::Kind::kBool;
  f->name = name;
  f->usage = usage;
  f->b = def;
  f->def_value = def ? "true" : "false";
  Define(program_, &flags_, f);
  // The pointer goes into the shared Flag that flags_ keeps, so it sees what Parse sets later.
  return &f->b;
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  auto f = std::make_shared<Flag>();
  f->kind = Flag::Kind::kString;
  f->name = name;
  f->usage = usage;
  f->s = def;
  f->def_value = def;
  Define(program_, &flags_, f);
  return &f->s;
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def,
                                            const std::string& usage) {
  auto f = std::make_shared<Flag>();
  f->kind = Flag::Kind::kDuration;
  f->name = name;
  f->usage = usage;
  f->d = def;
  // Stored as text, e.g. 90 seconds gives "1m30s".
  f->def_value = FormatDuration(def);
  Define(program_, &flags_, f);
  return &f->d;
}

// Stops at the first non-flag, at a lone "-", or after "--"; every outcome leaves rest_ holding
// args from i on. Example: ["-v", "-o", "out", "x", "-q"], with bool v and string o, sets v, sets
// o to "out", and leaves ["x", "-q"].
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* message) {
  std::string scratch;
  // A null message writes to a local string instead.
  if (!message) message = &scratch;
  message->clear();
  size_t i = 0;
  auto finish = [&](Outcome o) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return o;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag, or a lone "-"
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Refuses forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *message = "bad flag syntax: " + s;
      return finish(Outcome::kError);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // The search starts at 1, as a leading '=' was refused above; "-o=a=b" gives name "o" and
    // value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help ask for usage only when no flag of that name is defined.
      if (name == "help" || name == "h") return finish(Outcome::kHelp);
      *message = "flag provided but not defined: -" + name;
      return finish(Outcome::kError);
    }
    Flag& f = *it->second;
    std::string err;
    if (f.kind == Flag::Kind::kBool) {
      // A bool takes a value only after '=': "-v false" sets v true, and "false" then ends the
      // flags as a non-flag.
      if (!has_value) value = "true";
      if (!f.Set(value, &err)) {
        *message = "invalid boolean value " + Quote(value) + " for -" + name + ": " + err;
        return finish(Outcome::kError);
      }
      continue;
    }
    // Otherwise the next argument is taken even if it starts with '-': "-o -v" sets o to "-v".
    if (!has_value && i < args.size()) {
      value = args[i++];  // the next argument, whatever it looks like
      has_value = true;
    }
    if (!has_value) {
      *message = "flag needs an argument: -" + name;
      return finish(Outcome::kError);
    }
    if (!f.Set(value, &err)) {
      *message = "invalid value " + Quote(value) + " for flag -" + name + ": " + err;
      return finish(Outcome::kError);
    }
  }
  return finish(Outcome::kOk);
}

// Example: string flag "o", usage "write to `file`", default "a" gives "  -o file", then a
// newline, four spaces and a tab, then "write to file (default \"a\")".
std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; the quotes go.
    std::string usage = f->usage;
    std::string value_name;
    bool quoted = false;
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      switch (f->kind) {
        case Flag::Kind::kBool: value_name = ""; break;
        case Flag::Kind::kString: value_name = "string"; break;
        case Flag::Kind::kDuration: value_name = "duration"; break;
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter Boolean keeps its usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') line += "\n    \t";
      else line += c;
    }
    if (!f->DefaultIsZero()) {
      if (f->kind == Flag::Kind::kString) line += " (default " + Quote(f->def_value) + ")";
      else line += " (default " + f->def_value + ")";
    }
    out += line + "\n";
  }
  return out;
}

// Help and errors print usage to stderr and end the process.
void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  std::string message;
  switch (Parse(args, &message)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      std::fputs(Usage().c_str(), stderr);
      std::exit(0);
    case Outcome::kError:
      std::fputs((message + "\n" + Usage()).c_str(), stderr);
      std::exit(2);
  }
}

namespace {

// time's own quoting in its error texts: bytes outside printable ASCII as \x.
std::string TimeQuote(const std::string& s) {
  // Bytes from 0x80 up and control bytes become \x and two lower-case hex digits; a quote or
  // backslash gets a backslash.
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// 2^63, one past the largest int64, allowed while summing so a negative total can reach the int64
// minimum.
constexpr uint64_t kMax = uint64_t{1} << 63;

}  // namespace

// Sums number-and-unit pairs in unsigned nanoseconds. Example: "1h30m" gives 3600e9 + 1800e9 =
// 5.4e12; "1.5s" has v=1, f=5, scale=10, giving 1e9 + 5 * (1e9 / 10) = 1.5e9.
Result<std::chrono::nanoseconds> ParseDuration(const std::string& orig) {
  auto invalid = [&] { return NewError("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, needs no unit; "" or a lone sign is invalid.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so v * 10 cannot wrap.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    s.remove_prefix(i);
    // True when at least one integer digit was read.
    bool pre = pl != s.size();
    // Fraction: precision stops growing on overflow, no error.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fl = s.size();
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits after the overflow point are still consumed, only ignored.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(j);
      post = fl != s.size();
    }
    // A number needs a digit before or after the point: "." or ".s" is invalid.
    if (!pre && !post) return invalid();
    // The unit is the run of characters up to the next digit or '.'.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return NewError("time: missing unit in duration " + TimeQuote(orig));
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_name == "ns") unit = 1;
    else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") unit = 1000;
    else if (unit_name == "ms") unit = 1000000;
    else if (unit_name == "s") unit = 1000000000;
    else if (unit_name == "m") unit = 60ull * 1000000000;
    else if (unit_name == "h") unit = 3600ull * 1000000000;
    else
      return NewError("time: unknown unit " + TimeQuote(std::string(unit_name)) + " in duration " + TimeQuote(orig));
    // Checked before multiplying so v * unit cannot wrap.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is added in double precision, as f times unit / scale, truncated toward zero.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(-d));  // -2^63 included
  // A positive total must fit int64, so 2^63 itself is refused here.
  if (d > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

namespace {

// Writes v / 10^prec's fraction (trailing zeros and a bare point omitted)
// in front of buf[w]; returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t* v, int prec) {
  // Digits come from the low end; zeros are skipped until a nonzero digit appears. Example:
  // v=1500, prec 3 writes ".5" and leaves v=1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes right to left in front of buf[w]; zero gives "0".
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Built right to left from the end of a 32-byte buffer. Under one second the unit is the largest
// that keeps the integer part at least 1: 1500000 ns takes prec 6, FmtFrac gives ".5" and leaves
// 1, so "1.5ms".
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Unsigned negation also covers the int64 minimum, whose magnitude 2^63 fits in uint64.
  if (neg) u = -u;
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the unit letter's slot in front of 's'; zero fills it with '0' for "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000ull) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      --w;  // "µ" is two bytes
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, &u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, &u, 9);
    // Seconds are u % 60 once the fraction has divided u by 1e9; higher units appear only when
    // nonzero, and lower ones are then always shown: 3600e9 ns gives "1h0m0s".
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace base
