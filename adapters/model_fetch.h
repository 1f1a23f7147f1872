#pragma once
// Resumable, verified download of an approved model manifest from the model
// hub into a model directory.
#include <string>

#include "adapters/download.h"
#include "adapters/model_manifest.h"
#include "base/context.h"
#include "base/error.h"

namespace adapters {

// The model hub's host name and its short download domain (whose proper
// subdomains redirects may reach); build settings.
const char* ModelHubHost();
const char* ModelHubDownloadDomain();

// Downloads every file of `manifest` (whose digest must be `approved`) from
// source + "/" + name into dir, then verifies dir. Finished files stay in
// place across failures; partial files beside dir resume on the next call.
base::Error FetchModel(const base::ContextPtr& ctx, const std::string& dir, const std::string& source,
                       const ModelManifest& manifest, const std::string& approved);

// The redirect rule and 20-minute limit of artifact downloads.
DownloadPolicy artifactDownloadPolicy();

// Downloads one entry into its final file dir/path through the partial file
// dir + ".partial-" + sha256.
base::Error fetchModelFile(const base::ContextPtr& ctx, const DownloadPolicy& policy, const std::string& dir,
                           const std::string& source, const ModelFile& file);

// What the last fetchModelFile on this thread saw of its request, for
// diagnostics and tests: the download's own error (a refused redirect, a
// time-out...), which the plain messages above do not carry.
struct FetchDiagnostics {
  base::Error request_err;
  int requests = 0;
};
const FetchDiagnostics& lastFetchDiagnostics();

}  // namespace adapters
