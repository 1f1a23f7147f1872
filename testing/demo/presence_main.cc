// One presence call, as the background service makes it:
//   olvenray-demo-presence DEVICE_ID AGENT_TOKEN [API_URL]
// API_URL defaults to the production device-agent API. Prints the
// configuration verification key, or the error and exits 1.
#include <chrono>
#include <cstdio>
#include <string>

#include "agent/api.h"
#include "base/http.h"
#include "base/service.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s DEVICE_ID AGENT_TOKEN [API_URL]\n", argv[0]);
    return 2;
  }
  std::string url = argc == 4 ? argv[3] : base::ServiceBaseURL() + "/device-agent/v1";
  base::HttpClientOptions options;
  options.timeout = std::chrono::seconds(25);
  options.redirects = base::RedirectPolicy::kNone;
  const agent::DeviceClient device{base::HttpClient(options), url, argv[1], argv[2]};
  auto key = agent::Presence(base::Context::Background(), device);
  if (!key) {
    std::fprintf(stderr, "presence failed: %s\n", base::Text(key.error()).c_str());
    return 1;
  }
  std::printf("presence accepted; configuration verification key: %s\n", key->c_str());
  return 0;
}
