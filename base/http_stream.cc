// The HTTP client's calls that hand the answer's body on as it arrives.
#include "base/files.h"
#include "base/http_internal.h"
#include "base/json.h"

namespace base {

using http_internal::Perform;

Result<HttpResponse> HttpClient::StreamToFile(const ContextPtr& ctx, const HttpRequest& request, int fd,
                                              uint64_t max_bytes, int read_status,
                                              const std::function<void(std::string_view piece)>& tap) const {
  uint64_t written = 0;
  BodySink sink;
  // Any status other than read_status stops the body from being read; kAnyStatus takes every one.
  sink.on_head = [&](const HttpResponse& head) -> Error {
    return read_status == kAnyStatus || head.status == read_status ? nullptr : ErrStopReading;
  };
  sink.on_data = [&](const char* data, size_t len) -> Error {
    // Written never exceeds max_bytes, so the subtraction cannot wrap: with max_bytes 10, written
    // 8 and len 3, 3 > 2 fails the download before any byte of that piece is written.
    if (len > max_bytes - written) {
      return Wrap("more than " + std::to_string(max_bytes) + " bytes", ErrBodyTooLarge);
    }
    written += len;
    if (Error err = WriteAll(fd, std::string_view(data, len), "download")) return err;
    // The tap only sees pieces already written to fd.
    if (tap) tap(std::string_view(data, len));
    return nullptr;
  };
  // Limit 0: the sink takes the body, so the answer holds none to bound.
  return Perform(options_, *pool_, ctx, request, &sink, 0);
}

Result<JSONResponse> HttpClient::DoJSON(const ContextPtr& ctx, const HttpRequest& request, int read_status,
                                        size_t limit) const {
  return DoJSON(
      ctx, request, [read_status](int status) { return read_status == kAnyStatus || status == read_status; }, limit);
}

Result<JSONResponse> HttpClient::DoJSON(const ContextPtr& ctx, const HttpRequest& request,
                                        const std::function<bool(int status)>& wanted, size_t limit) const {
  // A limit of 0 falls back to kJSONAnswerBound.
  json::FirstValue value(limit > 0 ? limit : kJSONAnswerBound);
  BodySink sink;
  sink.on_head = [&](const HttpResponse& head) -> Error { return wanted(head.status) ? nullptr : ErrStopReading; };
  sink.on_data = [&](const char* data, size_t len) -> Error {
    value.Feed(std::string_view(data, len));
    // Reading stops once the first JSON value is complete, leaving any later bytes unread.
    return value.Done() ? ErrStopReading : nullptr;
  };
  auto resp = Stream(ctx, request, sink);
  if (!resp.ok()) return resp.error();
  JSONResponse out;
  out.head = std::move(*resp);
  // An unwanted status gives only the head, with no value or text.
  if (wanted(out.head.status)) {
    out.value = value.Decode();
    out.text = std::move(value).TakeText();
  }
  return out;
}

}  // namespace base
