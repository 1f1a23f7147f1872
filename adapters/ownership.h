#pragma once
// The runtime ownership record: durable, private evidence of which device,
// plan and run owned a managed runtime and whether it ended. The guardian is
// its only writer; the supervisor and the service's reconciliation read it.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace adapters {

struct RuntimeOwnership {
  std::string Device;    // owning device id (1 to 128 bytes when read back)
  std::string Plan;      // approved plan hash, 64 lowercase hex digits
  std::string Instance;  // runtime instance id of this run, 64 lowercase hex digits
  std::string State;     // "starting", "running" or "stopped"
  int64_t PID = 0;       // runtime pid (= its process group id); 0 before it started
};

// The record's JSON form: {"Device","Plan","Instance","State","PID"} in this
// order, compact, no trailing newline.
base::json::Value encodeRuntimeOwnership(const RuntimeOwnership& record);
// Reads the five fields of v (an object) into record; unknown keys are left
// alone, a field of the wrong JSON type fails (false).
bool decodeRuntimeOwnership(const base::json::Value& v, RuntimeOwnership& record);

// Writes the record with mode 0600 and flushes it and its directory to
// stable storage. create: a new file, failing when path exists (a file
// created but not completely written stays). Otherwise the file is replaced
// in one rename of a temporary file beside it, which never stays behind.
base::Error writeRuntimeOwnership(const std::string& path, bool create, const RuntimeOwnership& record);

// Reads a record strictly: a regular file of mode 0600 and at most 1024
// bytes, not replaced while it is read, holding one object with no key but
// the five fields and valid field values. A missing file gives the file
// status call's own error (base::IsNotExist tells it apart).
base::Result<RuntimeOwnership> ReadRuntimeOwnership(const std::string& path);
// The same, calling between_checks after the file status is taken and
// before the file is opened (tests replace the file there).
base::Result<RuntimeOwnership> readRuntimeOwnership(const std::string& path,
                                                     const std::function<void()>& between_checks);

}  // namespace adapters
