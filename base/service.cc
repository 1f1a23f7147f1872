/*
 * Gives the service base URL fixed at build time, with trailing slashes removed, and its host,
 * which is empty when that URL does not parse.
 */
#include "base/service.h"

#include "base/http.h"

#ifndef OLVENRAY_SERVICE_BASE_URL
#error "OLVENRAY_SERVICE_BASE_URL must come from the build"
#endif

namespace base {

std::string ServiceBaseURL() {
  std::string url = OLVENRAY_SERVICE_BASE_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string ServiceHost() {
  auto url = ParseUrl(ServiceBaseURL());
  return url.ok() ? url->host : std::string();
}

}  // namespace base
