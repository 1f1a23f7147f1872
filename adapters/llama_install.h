#pragma once
// The managed llama.cpp runtime: its pinned release for each architecture,
// the check that this Mac can run it, the installer and the verification of
// an installed tree.
#include <cstdint>
#include <optional>
#include <string>

#include "adapters/download.h"
#include "adapters/model_manifest.h"
#include "base/context.h"
#include "base/error.h"

namespace adapters {

// The pinned llama.cpp build.
inline constexpr char kLlamaBuild[] = "b11457";

struct llamaRuntimeDistribution {
  std::string ArchiveURL;     // https address of the release archive
  std::string ArchiveSHA256;  // 64 lowercase hex digits
  ModelManifest Manifest;     // every file of the installed tree
};

// "amd64" on x86_64, "arm64" on arm64.
std::string nativeArchitecture();
// Directory of the runtime in the per-user directory: "runtime-llamacpp" on
// arm64, "runtime-llamacpp-intel" on x86_64 (the install root is it joined
// with kLlamaBuild).
std::string llamaRuntimeDirName(const std::string& arch);

// Release host (of the archive addresses) and its asset download host.
const char* LlamaReleaseHost();
const char* LlamaAssetHost();

base::Result<llamaRuntimeDistribution> llamaDistributionFor(const std::string& system, const std::string& arch);
base::Result<llamaRuntimeDistribution> nativeLlamaDistribution();
// True when this build carries complete release data for this Mac's
// architecture; without it no runtime can be installed or verified.
bool LlamaReleasePinned();

// True when `sw_vers -productVersion` shows a macOS this Mac's distribution
// runs on.
bool LlamaRuntimeInstallable();
// The same decision from a given architecture and sw_vers result.
bool llamaRuntimeInstallableFor(const std::string& arch, const base::Result<std::string>& sw_vers_output);

// Nil when the tree at root is exactly the native distribution's manifest.
base::Error VerifyLlamaRuntime(const std::string& root);
base::Error verifyLlamaRuntimeFor(const std::string& arch, const std::string& root);

// Installs the native distribution at root unless something is already there
// (which is then only verified).
base::Error EnsureLlamaRuntime(const base::ContextPtr& ctx, const std::string& root);

// The installer with its inputs given, so both architectures run here.
struct llamaInstallOptions {
  std::string arch;
  bool installable = false;
  int64_t archive_limit = int64_t{256} << 20;  // the archive must be smaller
};
base::Error ensureLlamaRuntimeWith(const base::ContextPtr& ctx, const std::string& root,
                                   const llamaInstallOptions& options);

// The redirect rule and 10-minute limit of the archive download.
DownloadPolicy runtimeDownloadPolicy(const std::string& release_host);

// Extracts the gzip tar archive read from archive_fd into dest (which must
// not exist) under the member rules, links becoming copies, and verifies it.
base::Error extractLlamaRuntime(int archive_fd, const std::string& dest, const ModelManifest& manifest);

#ifdef OLVENRAY_TEST_HOOKS
namespace testhooks {
// Replaces the compiled release data; nullopt restores it.
void SetLlamaReleaseData(std::optional<std::string> text);
}  // namespace testhooks
#endif

}  // namespace adapters
