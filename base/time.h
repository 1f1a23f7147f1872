#pragma once
// Wall-clock time as written on the wire and in files.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with no fraction: 2026-01-31T09:05:00Z.
std::string FormatRFC3339(SysTime t);
// RFC 3339 in UTC with nanoseconds, trailing zeros dropped (Go's RFC3339Nano).
std::string FormatRFC3339Nano(SysTime t);
// Parses RFC 3339 ("Z" or "+hh:mm"/"-hh:mm" offset, optional fraction of any
// length, read to the nanosecond). Returns nullopt for anything else.
std::optional<SysTime> ParseRFC3339(std::string_view s);
// Parses "YYYY-MM-DD", separator, "hh:mm:ss" with an optional fraction (as
// above) and no zone, read as UTC. Returns nullopt for anything else.
std::optional<SysTime> ParseDateTimeUTC(std::string_view s, char separator);
// The agent log's prefix in local time: "2026/01/31 09:05:00".
std::string LogTimestamp(SysTime t);

}  // namespace base
