/*
 * Two GET helpers for the adapters: a health probe that looks only at the response status, and a
 * model-list fetch that returns the status, the status line and the decoded JSON together.
 */
#include "adapters/runtime_internal.h"

namespace adapters::internal {

bool HealthCheck(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  base::BodySink sink;
  // The body is never read.
  sink.on_head = [](const base::HttpResponse&) { return base::ErrStopReading; };
  auto resp = client.Stream(ctx, req, sink);
  return resp.ok() && resp->status >= 200 && resp->status <= 299;
}

base::Result<ModelList> GetModelList(const base::ContextPtr& ctx, const base::HttpClient& client,
                                     const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  auto resp = client.DoJSON(ctx, req, 200, kModelListLimit);
  if (!resp.ok()) return resp.error();
  ModelList list;
  list.status = resp->head.status;
  list.status_line = resp->head.Line();
  // Without a decoded body, the list carries only the status and the status line.
  if (!resp->value) return list;
  if (resp->value->ok()) list.value = std::move(**resp->value);
  else list.decode_error = base::Text(resp->value->error());
  return list;
}

}  // namespace adapters::internal
