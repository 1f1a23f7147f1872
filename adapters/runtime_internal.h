#pragma once
// Helpers shared by the runtime adapters; not for callers outside adapters/.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace adapters::internal {

// Model lists are small; a larger answer is cut here, so an endless body
// cannot exhaust memory. One JSON value is decoded from its start.
constexpr size_t kModelListLimit = 8u << 20;

// GET url: true for a status from 200 to 299. The body is not read.
bool HealthCheck(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& url);

struct ModelList {
  int status = 0;
  std::string status_line;
  base::json::Value value;   // decoded when status is 200
  std::string decode_error;  // set when the 200 body is not JSON
};
// GET url through kModelListLimit. A transport failure is the error.
base::Result<ModelList> GetModelList(const base::ContextPtr& ctx, const base::HttpClient& client,
                                     const std::string& url);

}  // namespace adapters::internal
