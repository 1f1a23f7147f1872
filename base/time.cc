#include "base/time.h"

#include <algorithm>
#include <cstdio>

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int DaysInMonth(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return d[m - 1];
}

}  // namespace

Timestamp Timestamp::Of(SysTime t) {
  // Integer division, since flooring a time near the clock's lower end to
  // whole seconds would leave its range.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Timestamp out{ns / kNanosPerSecond, ns % kNanosPerSecond};
  if (out.nanos < 0) {
    out.nanos += kNanosPerSecond;
    --out.seconds;
  }
  return out;
}

std::chrono::nanoseconds TimeUntil(const Timestamp& t, std::chrono::nanoseconds cap) {
  const Timestamp now = Timestamp::Of(std::chrono::system_clock::now());
  if (t <= now) return std::chrono::nanoseconds::zero();
  // Whole seconds first: the difference of two far-apart times does not
  // fit in nanoseconds.
  const int64_t cap_seconds = std::chrono::duration_cast<std::chrono::seconds>(cap).count();
  if (t.seconds - now.seconds > cap_seconds + 1) return cap;
  const auto left = std::chrono::seconds(t.seconds - now.seconds) + std::chrono::nanoseconds(t.nanos - now.nanos);
  return std::min<std::chrono::nanoseconds>(left, cap);
}

std::string FormatRFC3339(SysTime t) {
  Timestamp ts = Timestamp::Of(t);
  ts.nanos = 0;
  return FormatRFC3339Nano(ts);
}

std::string FormatRFC3339Nano(SysTime t) { return FormatRFC3339Nano(Timestamp::Of(t)); }

std::string FormatRFC3339Nano(Timestamp t) {
  int64_t days = t.seconds / kSecondsPerDay;
  int64_t secs = t.seconds % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(days))};
  const int year = static_cast<int>(ymd.year());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02uT%02d:%02d:%02d", year < 0 ? "-" : "", year < 0 ? -year : year,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out = buf;
  if (t.nanos) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(t.nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

namespace {

// Reads "YYYY-MM-DD" sep "hh:mm:ss" with an optional fraction of up to 9
// digits from the start of s; pos is left after it. Returns the time as if
// in UTC.
std::optional<Timestamp> ParseDateTime(std::string_view s, char sep, size_t& pos) {
  int Y, M, D, h, m, sec;
  if (!Digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || s[10] != sep || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (M < 1 || M > 12 || D < 1 || D > DaysInMonth(Y, M) || h > 23 || m > 59 || sec > 59) return std::nullopt;
  pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0) return std::nullopt;
    // Any number of digits is valid; those past nanoseconds are dropped.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  const std::chrono::year_month_day date{std::chrono::year(Y), std::chrono::month(static_cast<unsigned>(M)),
                                        std::chrono::day(static_cast<unsigned>(D))};
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return Timestamp{days * kSecondsPerDay + h * 3600 + m * 60 + sec, nanos};
}

// Years 0001-9999 in UTC, the range of a time read from text: past its ends
// the formatter writes a signed or five-digit year, which no parser here
// reads back.
bool InTextYears(const Timestamp& t) {
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kEnd = 253402300800;    // 10000-01-01T00:00:00Z
  return t.seconds >= kFirst && t.seconds < kEnd;
}

}  // namespace

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  size_t pos = 0;
  auto t = ParseDateTime(s, 'T', pos);
  if (!t) t = ParseDateTime(s, 't', pos);
  if (!t) return std::nullopt;
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  t->seconds -= offset;
  if (!InTextYears(*t)) return std::nullopt;
  return t;
}

std::optional<Timestamp> ParseDateTimeUTC(std::string_view s, char separator) {
  size_t pos = 0;
  auto t = ParseDateTime(s, separator, pos);
  if (!t || pos != s.size() || !InTextYears(*t)) return std::nullopt;
  return t;
}

}  // namespace base
