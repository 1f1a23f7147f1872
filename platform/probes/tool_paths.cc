/*
 * Maps the compiler's target macros to the build's architecture word; any other target stops the
 * build.
 */
#include "platform/probes/tool_paths.h"

namespace platform::probes {

const char* BuildArchitecture() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
#error "the device agent is built for x86_64 or arm64 only"
#endif
}

}  // namespace platform::probes
