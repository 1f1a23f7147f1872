#pragma once
// The background service's status record, the file state path + ".status"
// (product::StatusPath): its words and its bytes, for the device agent that
// writes it and the setup app that reads it.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace product {

// The status words.
inline constexpr char kStatusCompletionUnknown[] = "completion_unknown";
inline constexpr char kStatusWaitingForPlan[] = "waiting_for_approved_plan";
inline constexpr char kStatusPreparingReplacement[] = "preparing_replacement_artifacts";
inline constexpr char kStatusPreparationFailed[] = "preparation_failed";
inline constexpr char kStatusWaitingForMemory[] = "waiting_for_memory";
inline constexpr char kStatusPreparingRuntime[] = "preparing_approved_runtime";
inline constexpr char kStatusServing[] = "serving";
inline constexpr char kStatusRuntimeUnavailable[] = "runtime_unavailable";
inline constexpr char kStatusStopped[] = "stopped";

// A larger file is no record.
inline constexpr size_t kServiceStatusLimit = 2048;

struct ServiceStatus {
  std::string Status;         // the word
  base::Timestamp UpdatedAt;  // whole seconds
};

// {"status":word,"updated_at":RFC 3339 UTC, whole seconds}: compact, no line
// feed at the end.
base::Result<std::string> EncodeServiceStatus(std::string_view word, base::SysTime now);

// A record as the setup app takes it: at most kServiceStatusLimit bytes of
// exact JSON, an object whose values are all strings, with "status" and
// "updated_at", the time in RFC 3339 without a fraction (not the form the
// agent writes). Whether it is current is the reader's to judge.
base::Result<ServiceStatus> DecodeServiceStatus(std::string_view data);

}  // namespace product
