#include "base/service.h"

namespace base {
std::string ServiceBaseURL() { return OLVENRAY_SERVICE_BASE_URL; }
}  // namespace base
