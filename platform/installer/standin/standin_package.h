#pragma once
// The stand-in for pkgutil, spctl and xcrun off macOS, and the package form
// it reads. A stand-in package is one JSON object (a real package is a xar
// archive, which the stand-in never takes for one):
//
//   {"olvenray_standin_package": 1,
//    "check_signature": TOOL, "spctl": TOOL, "stapler": TOOL, "expand": TOOL,
//    "files": [{"path": "Payload/PackageInfo", "content_base64": "..."}],
//    "hang_pid_file": "/path"}
//
// TOOL is {"output_base64": "...", "status": 0, "hang": false}; every member
// is optional (no output, status 0, no hang). A hanging tool writes its pid
// to hang_pid_file (when set) and waits until it is killed. The commands,
// as the setup app runs them:
//
//   pkgutil --check-signature PKG    check_signature's output and status
//   spctl -a -vv -t install PKG      spctl's
//   xcrun stapler validate PKG       stapler's
//   pkgutil --expand-full PKG DEST   creates DEST (which must not exist,
//                                    its parent must) and writes the files
//                                    below it, then answers expand's status
//
// Anything that is not a stand-in package is unsigned: check-signature says
// "Status: no signature" and exits 1, the other commands exit 1 too. A
// stand-in built without test hooks (a release build off macOS) takes every
// package that way, so no package ever passes. A malformed command line
// exits 2 with a usage line, as pkgutil does.
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform::installer {

struct StandinTool {
  std::string output;  // any bytes
  int status = 0;
  bool hang = false;
};

struct StandinPackage {
  StandinTool checkSignature, spctl, stapler, expand;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  std::string hangPidFile;

  std::string Encode() const;
  // Nothing usable: not a stand-in package.
  static base::Result<StandinPackage> Decode(std::string_view bytes);
};

// Runs one command of the tool named `tool` ("pkgutil", "spctl", "xcrun");
// its joined output goes to out. Returns the exit status. `acceptPackages`
// false takes every package as unsigned.
int RunPackageTool(const std::string& tool, const std::vector<std::string>& args, bool acceptPackages,
                   std::string& out);

}  // namespace platform::installer
