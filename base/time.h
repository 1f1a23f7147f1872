#pragma once
// Wall-clock time as written on the wire and in files.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// A time read from text: whole seconds since the Unix epoch and the
// nanoseconds past them. The system clock counts nanoseconds in 64 bits and
// so only reaches about 1678-2262; this holds every year RFC 3339 can write
// (0000-9999), so parsed times are compared in this form, never converted.
struct Timestamp {
  int64_t seconds = 0;
  int64_t nanos = 0;  // 0 <= nanos < 1e9

  static Timestamp Of(SysTime t);
  Timestamp Plus(std::chrono::seconds d) const { return {seconds + d.count(), nanos}; }
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Time from now until t: zero when t is not in the future, at most cap
// (which must be positive), so any representable t is safe.
std::chrono::nanoseconds TimeUntil(const Timestamp& t, std::chrono::nanoseconds cap);

// RFC 3339 in UTC with no fraction: 2026-01-31T09:05:00Z.
std::string FormatRFC3339(SysTime t);
// RFC 3339 in UTC with nanoseconds, trailing zeros dropped (Go's RFC3339Nano).
std::string FormatRFC3339Nano(SysTime t);
// The same for any timestamp; a year outside 0000-9999 is written with a
// sign or as many digits as it has.
std::string FormatRFC3339Nano(Timestamp t);
// Parses RFC 3339 ("Z" or "+hh:mm"/"-hh:mm" offset, optional fraction of any
// length, read to the nanosecond), in years 0001-9999 once in UTC. Returns
// nullopt for anything else.
std::optional<Timestamp> ParseRFC3339(std::string_view s);
// Parses "YYYY-MM-DD", separator, "hh:mm:ss" with an optional fraction (as
// above) and no zone, read as UTC, in years 0001-9999. Returns nullopt for
// anything else.
std::optional<Timestamp> ParseDateTimeUTC(std::string_view s, char separator);

}  // namespace base
