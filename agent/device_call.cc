#include "agent/api.h"

namespace agent {

base::Result<base::JSONResponse> DeviceCall(const base::ContextPtr& ctx, const base::HttpClient& client,
                                            const std::string& method, const std::string& url,
                                            const std::string& token, const std::optional<std::string>& body,
                                            int read_status, size_t limit) {
  // Every device call carries the agent token or a claim code, so a
  // redirect must never take it elsewhere, whatever the caller's client does.
  if (client.options().redirects != base::RedirectPolicy::kNone) {
    return DeviceCallFollowingRedirects(ctx, client.Copy(client.options().timeout), method, url, token, body,
                                        read_status, limit);
  }
  return DeviceCallFollowingRedirects(ctx, client, method, url, token, body, read_status, limit);
}

base::Result<base::JSONResponse> DeviceCallFollowingRedirects(const base::ContextPtr& ctx,
                                                              const base::HttpClient& client,
                                                              const std::string& method, const std::string& url,
                                                              const std::string& token,
                                                              const std::optional<std::string>& body,
                                                              int read_status, size_t limit) {
  // A bad URL is a failure to build the request, not of the transport.
  if (auto parsed = base::ParseUrl(url); !parsed) return parsed.error();

  base::HttpRequest req;
  req.method = method;
  req.url = url;
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  return client.DoJSON(ctx, req, read_status, limit);
}

}  // namespace agent
