#include "adapters/runtime_internal.h"

namespace adapters::internal {

namespace {
const base::Error kStopAfterHead = base::NewError("answer head read");
}  // namespace

bool HealthCheck(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  int status = 0;
  base::BodySink sink;
  sink.on_head = [&status](const base::HttpResponse& head) {
    status = head.status;
    return kStopAfterHead;  // the body is never read
  };
  sink.on_data = [](const char*, size_t) { return base::Error(); };
  auto resp = client.Stream(ctx, req, sink);
  if (resp.ok()) status = resp->status;
  else if (!base::Is(resp.error(), kStopAfterHead)) return false;
  return status >= 200 && status <= 299;
}

base::Result<ModelList> GetModelList(const base::ContextPtr& ctx, const base::HttpClient& client,
                                     const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  auto resp = client.Do(ctx, req, kModelListLimit);
  if (!resp.ok()) return resp.error();
  ModelList list;
  list.status = resp->status;
  list.status_line = resp->status_line;
  if (resp->status != 200) return list;
  auto v = base::json::ParsePrefix(resp->body);
  if (v.ok()) list.value = std::move(*v);
  else list.decode_error = base::Text(v.error());
  return list;
}

}  // namespace adapters::internal
