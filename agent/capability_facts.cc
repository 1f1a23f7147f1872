/*
 * Gathers the host facts an agent reports. On darwin it runs the sysctl, vm_stat and sw_vers tools
 * through an injected ProbeFunc, parses their text within strict bounds, and builds JSON for
 * memory capacity, free storage under the agent's models directory, Apple accelerators and Intel
 * CPU evidence. Each parser gives nullopt or an error on malformed or out-of-range output, never a
 * partial value. FactSources bundles the probe and the other lookups so probeFactsWith can run on
 * any hooks, while ProbeFacts, CapacityFacts and IntelRuntimePrerequisites bind the real ones.
 * Intel evidence is collected by intelCPUFacts and judged separately by validateIntelRuntimeFacts.
 */
#include <algorithm>
#include <limits>
#include <regex>
#include <set>

#include "adapters/registry.h"
#include "agent/capability.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/probes/statfs.h"
#include "platform/probes/tool_paths.h"
#include "product/product.h"

namespace agent {

// Returned for any probe failure, malformed text or exceeded bound while collecting Intel
// evidence; intelRuntimePrerequisitesWith also returns it when no evidence comes back.
const base::Error ErrIntelEvidenceUnavailable = base::NewError("Intel CPU evidence unavailable");
// Returned by validateIntelRuntimeFacts for every check it fails, so a caller cannot tell which
// check failed.
const base::Error ErrIntelRuntimeUnsupported =
    base::NewError("Intel evaluation requires macOS 14 or later and verified CPU instruction support");

namespace {

// Accepts two or three dot-separated digit groups, such as 14.5 or 13.6.1. The function-local
// static is built once, on first use.
const std::regex& VersionPattern() {
  static const std::regex re("^[0-9]+\\.[0-9]+(\\.[0-9]+)?$");
  return re;
}
// Matches feature names after intelCPUFacts has normalized them: only A-Z, digits and underscore.
const std::regex& FeatureNamePattern() {
  static const std::regex re("^[A-Z0-9_]+$");
  return re;
}

// Shared by capacityFactsFor and appleUnifiedMemoryBytes, so both read the same installed-memory
// value.
const std::vector<std::string> kMemsizeArgs = {"-n", "hw.memsize"};
const std::vector<std::string> kPressureArgs = {"-n", "kern.memorystatus_vm_pressure_level"};

// Trims surrounding whitespace, such as a trailing newline, before parsing; non-numeric text gives
// nullopt.
std::optional<int64_t> ParseTrimmed(const std::string& out) { return base::ParseInt64(base::TrimSpace(out)); }

// Only levels 1, 2 and 4 get a word; anything else, including empty output, reports unknown.
std::string PressureWord(std::string_view level) {
  if (level == "1") return "normal";
  if (level == "2") return "warning";
  if (level == "4") return "critical";
  return "unknown";
}

}  // namespace

// Writes the five capacity fields into an existing facts object, overwriting keys of the same
// name; baselineOf leaves these keys out of the baseline report.
void Capacity::AddTo(base::json::Value& facts) const {
  facts["installed_memory_bytes"] = InstalledMemoryBytes;
  facts["available_memory_bytes"] = AvailableMemoryBytes;
  facts["host_reserve_bytes"] = HostReserveBytes;
  facts["memory_pressure"] = MemoryPressure;
  facts["runtime_version"] = RuntimeVersion;
}

// Reserves a quarter of installed memory but at least 8 GiB, capped at the installed amount: 64
// GiB gives 16 GiB, 16 GiB gives 8 GiB, and 4 GiB gives all 4 GiB.
int64_t hostReserveBytes(int64_t installed) {
  int64_t reserve = std::max(installed / 4, 8 * kGiB);
  return std::min(reserve, installed);
}

// Computes available bytes as free plus file-backed pages, times the page size named in the header
// line. The installed amount bounds each count and their sum to installed / page_size, so
// implausible output is rejected rather than reported.
std::optional<int64_t> availablePages(std::string_view vm_stat, int64_t installed) {
  // Splits on newlines and keeps empty pieces; a trailing newline leaves a final empty line, which
  // the counter loop skips because it has no colon.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = vm_stat.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(vm_stat.substr(start));
      break;
    }
    lines.push_back(vm_stat.substr(start, nl - start));
    start = nl + 1;
  }
  // A header line plus at least one more line is required.
  if (lines.size() < 2) return std::nullopt;

  int64_t page_size = 0;
  auto head = base::Fields(lines[0]);
  // Takes the word after each "of" in the header. If several appear, the last one wins, and an
  // unparsable one resets the size to 0.
  for (size_t i = 0; i + 1 < head.size(); ++i) {
    if (head[i] != "of") continue;
    page_size = base::ParseInt64(head[i + 1]).value_or(0);
  }
  // Only 4096- and 16384-byte pages are accepted. This also rejects the 0 left by a missing or bad
  // header, so the division below never divides by zero.
  if (page_size != 4096 && page_size != 16384) return std::nullopt;
  // For 16 GiB installed with 16384-byte pages, this is 1048576 pages.
  const int64_t max_pages = installed / page_size;

  bool seen_free = false, seen_file = false;
  int64_t pages = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    // Only the two named counters are read; every other line is ignored.
    bool* seen = name == "Pages free" ? &seen_free : name == "File-backed pages" ? &seen_file : nullptr;
    if (!seen) continue;
    // A counter that appears twice makes the output ambiguous, so the whole parse fails.
    if (*seen) return std::nullopt;
    *seen = true;
    // Values end in a period, so "Pages free: 12345." yields 12345. Leading and trailing dots are
    // stripped before parsing.
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    while (!value.empty() && value.front() == '.') value.remove_prefix(1);
    while (!value.empty() && value.back() == '.') value.remove_suffix(1);
    auto n = base::ParseInt64(value);
    // Each count must lie in 0..max_pages, so the running sum stays within 2*max_pages and cannot
    // overflow.
    if (!n || *n < 0 || *n > max_pages) return std::nullopt;
    pages += *n;
  }
  // Both counters must be present and their sum must fit, so the product is at most the installed
  // amount.
  if (!seen_free || !seen_file || pages > max_pages) return std::nullopt;
  return pages * page_size;
}

// Returns nullopt off darwin, on architectures other than arm64 and amd64, or on any probe or
// parse failure; there is no partial result.
std::optional<Capacity> capacityFactsFor(const std::string& runtime_version, const std::string& operating_system,
                                         const std::string& architecture, const ProbeFunc& probe) {
  if (operating_system != "darwin" || (architecture != "arm64" && architecture != "amd64")) return std::nullopt;
  const std::string sysctl = platform::probes::SysctlPath();
  // All three run before any is looked at.
  auto memsize = probe(sysctl, kMemsizeArgs);
  auto vmstat = probe(platform::probes::VmStatPath(), {});
  auto pressure = probe(sysctl, kPressureArgs);
  if (!memsize || !vmstat || !pressure) return std::nullopt;

  auto installed = ParseTrimmed(*memsize);
  // Installed memory must lie between 1 and kMaxInstalledMemory before it bounds the vm_stat
  // parse.
  if (!installed || *installed < 1 || *installed > kMaxInstalledMemory) return std::nullopt;
  auto available = availablePages(*vmstat, *installed);
  if (!available) return std::nullopt;

  Capacity c;
  c.InstalledMemoryBytes = *installed;
  c.AvailableMemoryBytes = *available;
  c.HostReserveBytes = hostReserveBytes(*installed);
  c.MemoryPressure = PressureWord(base::TrimSpace(*pressure));
  // Stored as given: probeFactsWith passes an empty string and capacityExtensionStep passes
  // "unverified".
  c.RuntimeVersion = runtime_version;
  return c;
}

// Assumes darwin and the build's own architecture, and probes through boundedProbe.
std::optional<Capacity> CapacityFacts(const std::string& runtime_version) {
  return capacityFactsFor(runtime_version, "darwin", platform::probes::BuildArchitecture(), boundedProbe);
}

// Free bytes are available blocks times block size. A non-positive block size, or a product above
// the int64 maximum, yields 0. StatFs errors pass through so that storageBytesAt can react to
// not-exist.
base::Result<int64_t> statfsBytes(const std::string& path) {
  auto st = platform::probes::StatFs(path);
  if (!st) return st.error();
  if (st->block_size <= 0) return int64_t(0);
  const uint64_t bsize = static_cast<uint64_t>(st->block_size);
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Comparing against max / bsize before multiplying avoids overflow: with 4096-byte blocks,
  // anything above about 2^51 blocks returns 0.
  if (st->available_blocks > max / bsize) return int64_t(0);
  return static_cast<int64_t>(st->available_blocks * bsize);
}

// Climbs from path to its nearest existing ancestor and measures there. Negative results become 0;
// any error other than not-exist, or reaching a path whose Dirname is itself, also gives 0.
int64_t storageBytesAt(const std::string& path, const StorageMeasure& measure) {
  std::string p = path;
  while (true) {
    auto bytes = measure(p);
    if (bytes) return *bytes < 0 ? 0 : *bytes;
    if (!base::IsNotExist(bytes.error())) return 0;
    std::string parent = base::Dirname(p);
    if (parent == p) return 0;
    p = parent;
  }
}

// Measures the models directory under the agent data dir; if the data dir cannot be determined,
// the result is 0.
int64_t freeStorageBytes() {
  auto dir = product::AgentDataDir();
  if (!dir) return 0;
  return storageBytesAt(base::JoinPath(*dir, "models"), statfsBytes);
}

// True when name resolves through LookPath to a non-empty path.
bool commandAvailable(const std::string& name) { return !base::LookPath(name).empty(); }

// Collects the macOS version and the CPU feature names from two sysctl keys as one evidence
// object. On hosts that are not darwin/amd64 it succeeds with no value. On darwin/amd64, any probe
// failure, malformed text or exceeded bound returns ErrIntelEvidenceUnavailable.
base::Result<std::optional<base::json::Value>> intelCPUFacts(const std::string& operating_system,
                                                             const std::string& architecture,
                                                             const ProbeFunc& probe) {
  if (operating_system != "darwin" || architecture != "amd64") return std::optional<base::json::Value>();
  auto version_out = probe(platform::probes::SwVersPath(), {"-productVersion"});
  if (!version_out) return ErrIntelEvidenceUnavailable;
  std::string version(base::TrimSpace(*version_out));
  // Version text longer than 32 characters, or text that does not match the pattern, is rejected.
  if (version.size() > 32 || !std::regex_match(version, VersionPattern())) return ErrIntelEvidenceUnavailable;

  std::set<std::string> features;
  for (const char* key : {"machdep.cpu.features", "machdep.cpu.leaf7_features"}) {
    auto out = probe(platform::probes::SysctlPath(), {"-n", key});
    if (!out) return ErrIntelEvidenceUnavailable;
    auto fields = base::Fields(*out);
    // Each key must list between 1 and 128 words.
    if (fields.empty() || fields.size() > 128) return ErrIntelEvidenceUnavailable;
    for (auto f : fields) {
      std::string name(f);
      // Upper-cases ASCII letters and turns dots into underscores, so avx1.0 becomes AVX1_0, the
      // spelling validateIntelRuntimeFacts requires.
      for (char& ch : name) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        if (ch == '.') ch = '_';
      }
      if (name.size() > 32 || !std::regex_match(name, FeatureNamePattern())) return ErrIntelEvidenceUnavailable;
      // The set merges names that appear under both keys.
      features.insert(name);
    }
  }
  // Up to 256 names can arrive from the two keys, but the merged set may hold at most 128.
  if (features.size() > 128) return ErrIntelEvidenceUnavailable;

  base::json::Value ev = base::json::Value::object();
  // These three keys are exactly the ones kIntelKeys copies into reports and facts.
  ev["intel_cpu_protocol"] = 1;
  ev["os_version"] = version;
  ev["cpu_features"] = base::json::Value::array();
  for (const auto& f : features) ev["cpu_features"].push_back(f);  // std::set: ascending bytewise
  return std::optional<base::json::Value>(std::move(ev));
}

// Accepts evidence only if os_version matches the pattern with a major version of at least 14, and
// cpu_features is an array of well-formed names that contains all six required features. Success
// returns nullptr.
base::Error validateIntelRuntimeFacts(const base::json::Value& evidence) {
  if (!evidence.is_object()) return ErrIntelRuntimeUnsupported;
  auto v = evidence.find("os_version");
  if (v == evidence.end() || !v->is_string()) return ErrIntelRuntimeUnsupported;
  const std::string version = v->get<std::string>();
  if (!std::regex_match(version, VersionPattern())) return ErrIntelRuntimeUnsupported;
  // The major version is the text before the first dot: 13.6.1 gives 13 and fails, while 14.0
  // passes.
  auto major = base::ParseInt64(std::string_view(version).substr(0, version.find('.')));
  if (!major || *major < 14) return ErrIntelRuntimeUnsupported;

  auto f = evidence.find("cpu_features");
  if (f == evidence.end() || !f->is_array()) return ErrIntelRuntimeUnsupported;
  std::set<std::string> have;
  // A single non-string or badly formed entry rejects the whole evidence, not just that entry.
  for (const auto& e : *f) {
    if (!e.is_string()) return ErrIntelRuntimeUnsupported;
    const std::string name = e.get<std::string>();
    if (!std::regex_match(name, FeatureNamePattern())) return ErrIntelRuntimeUnsupported;
    have.insert(name);
  }
  for (const char* need : {"AVX1_0", "AVX2", "FMA", "F16C", "SSE4_1", "SSE4_2"}) {
    if (!have.count(need)) return ErrIntelRuntimeUnsupported;
  }
  return nullptr;
}

// Forces darwin/amd64 so that intelCPUFacts probes whatever the build; its errors pass through,
// and an empty result counts as missing evidence.
base::Error intelRuntimePrerequisitesWith(const ProbeFunc& probe) {
  auto ev = intelCPUFacts("darwin", "amd64", probe);
  if (!ev) return ev.error();
  if (!ev->has_value()) return ErrIntelEvidenceUnavailable;
  return validateIntelRuntimeFacts(**ev);
}

base::Error IntelRuntimePrerequisites() { return intelRuntimePrerequisitesWith(boundedProbe); }

// Returns nullopt on probe failure, non-numeric output, or a value of zero or less.
std::optional<int64_t> appleUnifiedMemoryBytes(const ProbeFunc& probe) {
  auto out = probe(platform::probes::SysctlPath(), kMemsizeArgs);
  if (!out) return std::nullopt;
  auto installed = ParseTrimmed(*out);
  if (!installed || *installed <= 0) return std::nullopt;
  return installed;
}

// Returns an empty array when memory is unknown. Otherwise it returns one apple entry whose
// memory_bytes is installed minus max(installed/4, 8 GiB), floored at 0: 32 GiB gives 24 GiB, and
// 8 GiB gives 0.
base::json::Value appleAccelerators(const ProbeFunc& probe) {
  base::json::Value list = base::json::Value::array();
  auto installed = appleUnifiedMemoryBytes(probe);
  if (!installed) return list;
  int64_t usable = *installed - std::max(*installed / 4, 8 * kGiB);
  base::json::Value entry = base::json::Value::object();
  entry["memory_bytes"] = usable > 0 ? usable : 0;
  entry["vendor"] = "apple";
  list.push_back(std::move(entry));
  return list;
}

// Binds each FactSources hook to its real implementation; probeFactsWith accepts any other set of
// hooks.
FactSources DefaultFactSources() {
  FactSources s;
  s.architecture = platform::probes::BuildArchitecture();
  s.probe = boundedProbe;
  s.free_storage = freeStorageBytes;
  s.command_available = commandAvailable;
  s.runtime_names = adapters::AvailableRuntimeNames;
  return s;
}

// Accelerators and usable memory are filled only on arm64; other architectures report an empty
// array and 0.
base::json::Value probeFactsWith(const FactSources& src) {
  base::json::Value accelerators = base::json::Value::array();
  int64_t usable = 0;
  if (src.architecture == "arm64") {
    accelerators = appleAccelerators(src.probe);
    // Sums memory_bytes over the accelerators, counting a missing value as 0.
    for (const auto& a : accelerators) usable += a.value("memory_bytes", int64_t(0));
  }
  base::json::Value facts = base::json::Value::object();
  facts["platform"] = "darwin";
  facts["architecture"] = src.architecture;
  facts["accelerators"] = std::move(accelerators);
  facts["usable_memory_bytes"] = usable;
  facts["free_storage_bytes"] = src.free_storage();
  facts["runtime_prerequisites"] = base::json::Value{{"docker", src.command_available("docker")}};
  facts["adapter_availability"] = src.runtime_names();
  // Capacity fields, with an empty runtime_version, are added only when every capacity probe and
  // parse succeeds; a failure leaves them out without failing the facts.
  if (auto cap = capacityFactsFor("", "darwin", src.architecture, src.probe)) cap->AddTo(facts);
  return facts;
}

base::json::Value ProbeFacts() { return probeFactsWith(DefaultFactSources()); }

}  // namespace agent
