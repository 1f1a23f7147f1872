// The client side of the download benchmark, in a process of its own so its
// time and peak memory are its own: one verified model download (FetchModel)
// of a single file, then "peak_rss_kib <n> cpu_s <user + system seconds>"
// on standard output.
//   olv_fetch_once <models folder> <sha256 of the file> <size in bytes>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "adapters/model_fetch.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: olv_fetch_once <models folder> <sha256> <size>\n");
    return 2;
  }
  adapters::ModelManifest manifest;
  manifest.Files = {{"model.gguf", argv[2], std::strtoll(argv[3], nullptr, 10)}};
  auto approved = manifest.Digest();
  if (!approved.ok()) {
    std::fprintf(stderr, "%s\n", base::Text(approved.error()).c_str());
    return 1;
  }
  const std::string source = std::string("https://") + adapters::ModelHubHost() + "/org/model/resolve/main";
  if (auto err = adapters::FetchModel(base::Context::Background(), argv[1], source, manifest, *approved)) {
    std::fprintf(stderr, "%s\n", base::Text(err).c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("peak_rss_kib %ld cpu_s %.3f\n", ru.ru_maxrss, cpu);
  return 0;
}
