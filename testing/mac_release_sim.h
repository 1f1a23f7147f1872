#pragma once
// The service's app releases on a simulator: the release metadata
// (GET /downloads/device-agent/mac/release.json on the service host) and the
// installer packages on the release hosts (GET /releases/mac/...), each
// scriptable per test: any answer, redirects, bodies cut short or endless.
// The sim must serve the release hosts (ServiceSim's extra hosts).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "testing/service_sim.h"

namespace testing_support {

class MacReleaseSim {
 public:
  explicit MacReleaseSim(ServiceSim& sim);

  // release.json: queued answers, then the standing one (404 at first).
  ScriptedAnswers& Metadata() { return *metadata_; }
  // Answers GET https://host/path (the path without a query); 404 for any
  // other package request.
  void Serve(const std::string& host, const std::string& path, SimResponse answer);

  std::vector<RecordedRequest> MetadataFetches() const;
  std::vector<RecordedRequest> PackageFetches() const;

  // The metadata object as the service writes it.
  static std::string MetadataJSON(const std::string& version, const std::string& sha256, const std::string& url,
                                  const std::string& policy = "optional",
                                  const std::string& reason = "Security and stability fixes.");
  // The path of a package on a release host.
  static std::string PackagePath(const std::string& version, const std::string& sha256);
  // A redirect answer to location.
  static SimResponse Redirect(const std::string& location, int status = 302);
  // A 200 whose body goes on without end, as long as the client reads.
  static SimResponse Endless();
  // A 200 announcing `length` bytes that sends `sent` of them and cuts the
  // connection.
  static SimResponse CutShort(long long length, size_t sent);

 private:
  struct Packages {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, SimResponse> answers;
  };
  ServiceSim& sim_;
  std::shared_ptr<ScriptedAnswers> metadata_;
  std::shared_ptr<Packages> packages_;
};

}  // namespace testing_support
