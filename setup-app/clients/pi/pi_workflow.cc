#include "setup-app/clients/pi/pi_workflow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/files.h"
#include "base/service.h"
#include "setup-app/clients/claude/claude_checks.h"
#include "setup-app/clients/pi/pi_configuration.h"
#include "setup-app/core/uuid.h"
#include "setup-app/core/child_process.h"
#include "setup-app/core/failures.h"

namespace setupapp {

namespace {

constexpr const char* kPromptAfterPath =
    ". Read check.txt. Create calculator.py with add, subtract, multiply, divide and power; division by zero must "
    "raise ValueError('Cannot divide by zero'). Create history.py with CalculationHistory retaining the latest 10 "
    "entries, each containing exactly operation, operands and result. Create test_calculator.py with unittest "
    "coverage for positive, negative, zero, decimal, division-by-zero, power and history. Create README.md with "
    "installation, usage, test instructions and the history limit. Run python3 -m unittest -v. Finish by reporting "
    "the exact nonce from check.txt. Do not modify anything outside this directory.";

// Accepts a history whose method is record or add and whose list is
// entries or history; twelve recordings must leave the last ten, in order,
// each with exactly operation, operands and result.
constexpr const char* kVerificationScript =
    "from calculator import add, subtract, multiply, divide, power\n"
    "from history import CalculationHistory\n"
    "assert add(2,3)==5 and subtract(2,3)==-1 and multiply(-2,3)==-6 and power(2,0)==1\n"
    "try: divide(1,0); raise AssertionError()\n"
    "except ValueError as e: assert str(e)=='Cannot divide by zero'\n"
    "h=CalculationHistory()\n"
    "method=getattr(h,'record',None) or getattr(h,'add',None)\n"
    "for i in range(12): method('add',[i,1],i+1)\n"
    "entries=getattr(h,'entries',None) or getattr(h,'history',None)\n"
    "assert len(entries)==10 and [x['operands'][0] for x in entries]==list(range(2,12))\n"
    "assert all(set(x)=={'operation','operands','result'} for x in entries)";

const char* const kTaskFiles[] = {"calculator.py", "history.py", "test_calculator.py", "README.md"};

// The gateway path of a device grant's provider below the service.
constexpr const char* kGatewayPath = "/device-client/v1/pi";

// Whether the file behind fd holds the text. Read in slices, so output of
// any size costs only a buffer; the nonce is ASCII, which decoding the
// output as UTF-8 (invalid sequences replaced) never joins nor splits.
bool FileContains(int fd, const std::string& text, const std::string& path) {
  constexpr size_t kSlice = 1 << 16;
  std::string window;
  char buffer[kSlice];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PlatformFailure(base::ErrnoError("read", path, errno));
    if (n == 0) return false;
    at += n;
    window.append(buffer, static_cast<size_t>(n));
    if (window.find(text) != std::string::npos) return true;
    // Keep only what may begin a match that the next slice completes.
    if (window.size() >= text.size()) window.erase(0, window.size() - (text.size() - 1));
  }
}

// A task file Pi left: a regular file of its own (not a link to one
// elsewhere) of at least one byte.
bool Written(const std::string& workspace, const char* name) {
  struct stat st;
  return ::lstat(base::JoinPath(workspace, name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1;
}

}  // namespace

PiWorkflow defaultPiWorkflow() {
  PiWorkflow how;
  how.tools = defaultCodingTools();
  const char* tmp = std::getenv("TMPDIR");
  how.temporaryRoot = claudeTemporaryRoot(tmp != nullptr ? tmp : "/tmp");
  how.serviceBaseURL = base::ServiceBaseURL();
  return how;
}

std::string runPython(const std::vector<std::string>& args, const std::string& folder, std::chrono::milliseconds limit,
                      const PiWorkflow& how) {
  ChildOutcome ran = runModelCode(how.interpreter, folder, args, limit);
  if (ran.killed || ran.exitCode != 0) throw PiWorkflowError();
  return std::move(ran.out);
}

void verifyPiTests(const std::string& workspace, const PiWorkflow& how) {
  const std::string output =
      runPython({"-I", "-m", "unittest", "discover", "-s", workspace, "-v"}, workspace, how.testLimit, how);
  if (!unittestReportPassed(output, RanLine::kFirst)) throw PiWorkflowError();
}

void verifyPiClient(const std::string& token, const std::string& model, const PiCheckRunner& run,
                    const PiWorkflow& how) {
  // A fresh folder of this run's own: an existing one is never taken over.
  const std::string workspace =
      base::JoinPath(resolvedTemporaryRoot(how.temporaryRoot), "olvenray-pi-" + newUUID(true));
  if (::mkdir(workspace.c_str(), 0700) != 0) throw PlatformFailure(base::ErrnoError("mkdir", workspace, errno));
  WorkspaceRemoval removal{workspace};
  const std::string config = base::JoinPath(workspace, "config");
  if (base::Error err = base::MkdirAll(config, 0700)) throw PlatformFailure(err);

  const std::string nonce = newUUID(true);
  if (base::Error err = base::WritePlainFile(base::JoinPath(workspace, "check.txt"), nonce)) throw PlatformFailure(err);

  const PiProvider provider = localPiProvider();
  savePiConfiguration(config, provider.name, how.serviceBaseURL + kGatewayPath, provider.keyVariable, model);
  const std::string pi = piExecutable(how.tools);

  // Pi's standard output and errors; closed before the workspace is removed.
  const std::string outputPath = base::JoinPath(workspace, "pi-output.json");
  base::UniqueFd output(::open(outputPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!output.valid()) throw PlatformFailure(base::ErrnoError("open", outputPath, errno));

  // Pi runs its tools without asking in print mode; it knows no option to
  // approve them.
  GroupRun pirun;
  pirun.program.path = how.interpreter;
  pirun.program.args = {"-c",
                        processGroupWrapper(),
                        pi,
                        "--provider",
                        provider.name,
                        "--model",
                        provider.name + "/" + model,
                        "--no-session",
                        "--no-context-files",
                        "--no-skills",
                        "--no-extensions",
                        "--mode",
                        "json",
                        "--extension",
                        base::JoinPath(config, "extensions/olvenray-text.js"),
                        "--print",
                        "Work only inside " + workspace + kPromptAfterPath};
  pirun.program.env = std::vector<std::string>{
      "HOME=" + how.tools.home,
      "PATH=" + base::JoinPath(how.tools.home, ".local/bin") + ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
      "TMPDIR=" + workspace,
      "PI_CODING_AGENT_DIR=" + config,
      "PI_TELEMETRY=0",
      provider.keyVariable + "=" + token,
  };
  pirun.program.dir = workspace;
  pirun.program.extra_fds[1] = output.get();
  pirun.program.extra_fds[2] = output.get();
  pirun.limit = how.piLimit;  // then SIGKILL to the whole group at once
  auto ended = runGroupChild(pirun);
  if (!ended.ok()) throw PlatformFailure(ended.error());

  if (::fsync(output.get()) != 0) throw PlatformFailure(base::ErrnoError("fsync", outputPath, errno));
  const bool reported = FileContains(output.get(), nonce, outputPath);

  run("client_read", [&] {
    if (ended->killed || ended->exitCode != 0 || !reported) throw PiWorkflowError();
  });
  run("client_implemented", [&] {
    for (const char* name : kTaskFiles) {
      if (!Written(workspace, name)) throw PiWorkflowError();
    }
  });
  run("client_tested", [&] { verifyPiTests(workspace, how); });
  // Run so that the workspace is on the import path: "-E -s" leave out the
  // environment's and the user's paths, and "-c" puts the working folder
  // first, which "-I" would not.
  run("client_verified", [&] { runPython({"-E", "-s", "-c", kVerificationScript}, workspace, how.scriptLimit, how); });
}

}  // namespace setupapp
