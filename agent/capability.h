#pragma once
// Capability facts of this Mac, and the negotiated capability reports that
// send them to the service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/api.h"
#include "agent/probe.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/time.h"

namespace agent {

// ---- Facts -----------------------------------------------------------------

extern const base::Error ErrIntelEvidenceUnavailable;  // "Intel CPU evidence unavailable"
// "Intel evaluation requires macOS 14 or later and verified CPU instruction support"
extern const base::Error ErrIntelRuntimeUnsupported;

constexpr int64_t kGiB = int64_t(1) << 30;
constexpr int64_t kMaxInstalledMemory = int64_t(1) << 53;

// Memory-capacity facts, also used for heartbeats and memory budgets.
struct Capacity {
  int64_t InstalledMemoryBytes = 0;
  int64_t AvailableMemoryBytes = 0;
  int64_t HostReserveBytes = 0;
  std::string MemoryPressure;  // "normal", "warning", "critical", "unknown"
  std::string RuntimeVersion;
  // Sets the five fact keys in `facts` (replacing any there).
  void AddTo(base::json::Value& facts) const;
};

// Capacity facts of this Mac, measured now; none when not measurable.
std::optional<Capacity> CapacityFacts(const std::string& runtime_version);
std::optional<Capacity> capacityFactsFor(const std::string& runtime_version, const std::string& operating_system,
                                         const std::string& architecture, const ProbeFunc& probe);
// Available bytes ((free + file-backed pages) x page size) from vm_stat's
// output; none when they cannot be determined.
std::optional<int64_t> availablePages(std::string_view vm_stat, int64_t installed);
// min(installed, max(installed/4, 8 GiB)).
int64_t hostReserveBytes(int64_t installed);

// Free bytes for the model store (statfs, walking up to the nearest
// existing directory); 0 when unknown.
int64_t freeStorageBytes();
using StorageMeasure = std::function<base::Result<int64_t>(const std::string& path)>;
int64_t storageBytesAt(const std::string& path, const StorageMeasure& measure);
// The statfs measure: available blocks x block size (0 for a zero block
// size, an overflow or a negative product).
base::Result<int64_t> statfsBytes(const std::string& path);

// Whether an executable of that name is on the search path (never run).
bool commandAvailable(const std::string& name);

// Intel CPU evidence ({"intel_cpu_protocol","os_version","cpu_features"}),
// only for "darwin"/"amd64"; none elsewhere, ErrIntelEvidenceUnavailable on
// any failure.
base::Result<std::optional<base::json::Value>> intelCPUFacts(const std::string& operating_system,
                                                             const std::string& architecture,
                                                             const ProbeFunc& probe);
base::Error validateIntelRuntimeFacts(const base::json::Value& evidence);
// The platform check of the Intel llama.cpp runtime (meaningful on x86_64).
base::Error IntelRuntimePrerequisites();
base::Error intelRuntimePrerequisitesWith(const ProbeFunc& probe);

// Apple unified memory (arm64): installed memory from hw.memsize.
std::optional<int64_t> appleUnifiedMemoryBytes(const ProbeFunc& probe);
// Empty, or one {"memory_bytes","vendor":"apple"} entry.
base::json::Value appleAccelerators(const ProbeFunc& probe);

// What the facts are measured with; the defaults measure this Mac.
struct FactSources {
  std::string architecture;  // "amd64" or "arm64"
  ProbeFunc probe;
  std::function<int64_t()> free_storage;
  std::function<bool(const std::string&)> command_available;
  std::function<base::json::Value()> runtime_names;
};
FactSources DefaultFactSources();

base::json::Value ProbeFacts();
base::json::Value probeFactsWith(const FactSources& sources);

// ---- Reports ---------------------------------------------------------------

// The facts minus the keys older services do not know.
base::json::Value baselineOf(const base::json::Value& facts);
// {"facts": facts}, the facts' keys sorted bytewise.
base::Result<std::string> reportBody(const base::json::Value& facts);

using IntelStep =
    std::function<base::Error(const base::ContextPtr& ctx, const DeviceClient& device, base::json::Value& facts)>;
using CapacityStep = std::function<base::Error(const base::ContextPtr& ctx, const DeviceClient& device,
                                               base::json::Value& facts,
                                               const std::optional<base::json::Value>& observation)>;
// Same signature as SubmitCapabilityProbe.
using ResubmitFunc = std::function<base::Error(const base::ContextPtr& ctx, const DeviceClient& device)>;

// Measures the facts and sends the negotiated reports.
base::Error SubmitCapabilityProbe(const base::ContextPtr& ctx, const DeviceClient& device);
base::Error submitCapabilityProbeWith(const base::ContextPtr& ctx, const DeviceClient& device,
                                      const FactSources& sources);
base::Error submitNegotiatedFacts(const base::ContextPtr& ctx, const DeviceClient& device, base::json::Value& facts,
                                  const CapacityStep& capacity, const IntelStep& intel);
IntelStep intelExtensionStep(const std::string& architecture, ProbeFunc probe);
CapacityStep capacityExtensionStep(const std::string& architecture, ProbeFunc probe);
base::Error postCapacityExtension(const base::ContextPtr& ctx, const DeviceClient& device,
                                  const base::json::Value& facts);
base::Result<base::json::Value> resourceObservation(base::SysTime measured_at, std::chrono::nanoseconds round_trip);

// Asks whether a new report is required (under ctx) and sends one when it is
// (on ctx's clock but not ended with it, like every other report).
base::Error refreshCapability(const base::ContextPtr& ctx, const DeviceClient& device, const ResubmitFunc& resubmit);

// The refresh task: at once and then every 30 s until ctx ends.
void MaintainCapability(const base::ContextPtr& ctx, const DeviceClient& device);
// Its loop: `refresh` at once and on every tick of `interval` (a tick that
// falls during a refresh is taken when it ends; at most one is kept); a
// failure while ctx lives goes to `log` as one fixed line.
void maintainCapabilityEvery(const base::ContextPtr& ctx, std::chrono::nanoseconds interval,
                             const std::function<base::Error()>& refresh,
                             const std::function<void(std::string_view)>& log);

}  // namespace agent
