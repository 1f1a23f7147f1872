#pragma once
// The stand-in for launchd and its launchctl tool off macOS. It knows one
// domain, the caller's GUI domain "gui/<uid>", and these sub-commands:
//
//   print TARGET             0 when the service is loaded, 113 when not
//   bootstrap DOMAIN PLIST   loads the property list's service and, with
//                            RunAtLoad, starts its ProgramArguments detached
//                            in a session of its own; 5 when the label is
//                            already loaded or the file is not a usable
//                            property list, 2 when it does not exist
//   kickstart [-k] TARGET    starts the loaded service when it is not
//                            running; with -k a running one is stopped and
//                            started again; 113 when not loaded
//   bootout TARGET           stops the service (SIGTERM, then SIGKILL to its
//                            process group after ExitTimeOut, 20 s when the
//                            property list names none) and unloads it;
//                            3 when not loaded
//
// TARGET is "gui/<uid>/<label>". A domain other than the caller's answers
// 112 (no such domain); a malformed command line 64 with a usage line.
// Loaded services are records in a per-user state folder; KeepAlive is not
// acted on (the app's agent does not use it). The started program gets
// launchd's small environment: HOME, USER, LOGNAME, SHELL, TMPDIR and a fixed
// PATH, and standard streams on the null device.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace platform::launchd {

struct StandIn {
  std::string state_dir;  // the loaded services, one record each
  uid_t uid = 0;
  std::vector<std::string> service_env;  // "K=V" for started programs

  // The stand-in of this user: state under $HOME, this process's real uid.
  static base::Result<StandIn> ForThisUser();

  // Runs one command line (without the program name); returns the exit
  // status and appends launchctl's messages to out and err.
  int Run(const std::vector<std::string>& args, std::string& out, std::string& err) const;
};

// The per-user folder of the stand-in's records, under home.
std::string StandInStateDir(const std::string& home);

}  // namespace platform::launchd
