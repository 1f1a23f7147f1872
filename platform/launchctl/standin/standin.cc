#include "platform/launchctl/standin/standin.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/bundle/bundle.h"
#include "platform/launchctl/launchctl.h"

extern char** environ;

namespace platform::launchd {

namespace {

using namespace std::chrono_literals;

constexpr int kStatusNoSuchFile = 2;
constexpr int kStatusUsage = 64;
constexpr int kStatusNoSuchDomain = 112;
// Seconds between SIGTERM and SIGKILL when the property list sets no ExitTimeOut.
constexpr long long kDefaultExitTimeOut = 20;  // launchd's own default
constexpr auto kKillWait = 5s;                 // after SIGKILL
// How often WaitGone looks at /proc while a process is being stopped.
constexpr auto kTick = 20ms;
constexpr size_t kRecordLimit = 1 << 20;

// Appended to the error text for a malformed command line or target, which answers 64.
const char* const kUsage =
    "Usage: launchctl print <service-target> | bootstrap <domain-target> <plist> | "
    "kickstart [-k] <service-target> | bootout <service-target>\n";

// One loaded service.
struct Record {
  // LoadRecord takes this from the file name, not from the JSON, so it always matches the record's
  // file.
  std::string label;
  // The path given to bootstrap; only print shows it again.
  std::string plist;
  std::vector<std::string> program;
  // Seconds Stop waits after SIGTERM; a negative value means no wait.
  long long exit_timeout = kDefaultExitTimeOut;
  pid_t pid = 0;          // 0 when it was never started or could not start
  std::string start_ticks;  // the process's start time, so a reused pid is not taken for it
};

// The fields of /proc/<pid>/stat that ReadProc extracts; state stays '?' when the state field is
// empty.
struct ProcInfo {
  char state = '?';
  std::string start_ticks;
  pid_t pgid = 0;
};

// State letter, process group and start time from /proc/<pid>/stat.
std::optional<ProcInfo> ReadProc(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat.ok()) return std::nullopt;
  // The command name may hold anything, spaces and parentheses included.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = base::Fields(std::string_view(*stat).substr(close + 1));
  // Fields after the name: state(3) ppid(4) pgrp(5) ... starttime(22).
  if (fields.size() < 20) return std::nullopt;
  ProcInfo info;
  // Index i here is stat field i + 3: index 0 is state, 2 is pgrp and 19 is starttime, which is
  // why at least 20 fields are required.
  info.state = fields[0].empty() ? '?' : fields[0][0];
  // A group that does not parse reads as 0, which Stop never takes for the positive pid it checks
  // against.
  info.pgid = static_cast<pid_t>(base::ParseInt64(fields[2]).value_or(0));
  info.start_ticks = std::string(fields[19]);
  return info;
}

// True only for the very process Start recorded. A pid of 0 or below means it was never started,
// and a different start time means the pid now belongs to another process.
bool Running(const Record& r) {
  if (r.pid <= 0) return false;
  auto info = ReadProc(r.pid);
  // A zombie has finished; only its parent's reaping is left.
  return info && info->state != 'Z' && info->state != 'X' && info->start_ticks == r.start_ticks;
}

// Each label's record is <label>.json in the state folder; UsableLabel keeps the label to a single
// file name there.
std::string RecordPath(const StandIn& s, const std::string& label) {
  return base::JoinPath(s.state_dir, label + ".json");
}

// Returns nullopt when the file is missing or unreadable, is not exact JSON, or is not an object;
// every caller treats that as not loaded. Missing keys keep the Record defaults, and non-string
// program entries are dropped.
std::optional<Record> LoadRecord(const StandIn& s, const std::string& label) {
  auto text = base::ReadFile(RecordPath(s, label), kRecordLimit);
  if (!text.ok()) return std::nullopt;
  auto v = base::json::ParseExact(*text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  Record r;
  r.label = label;
  base::json::GetString(*v, "plist", r.plist);
  int64_t pid = 0, timeout = kDefaultExitTimeOut;
  base::json::GetInt(*v, "pid", pid);
  base::json::GetInt(*v, "exit_timeout", timeout);
  r.pid = static_cast<pid_t>(pid);
  r.exit_timeout = timeout;
  base::json::GetString(*v, "start_ticks", r.start_ticks);
  auto program = v->find("program");
  if (program != v->end() && program->is_array()) {
    for (const auto& a : *program)
      if (a.is_string()) r.program.push_back(a.get<std::string>());
  }
  return r;
}

// Writes each Record field under the key LoadRecord reads back, in a file only the user can read.
// Returns the first error, from serialising or from writing.
base::Error SaveRecord(const StandIn& s, const Record& r) {
  base::json::Value v = base::json::Value::object();
  v["label"] = r.label;
  v["plist"] = r.plist;
  v["program"] = r.program;
  v["exit_timeout"] = r.exit_timeout;
  v["pid"] = r.pid;
  v["start_ticks"] = r.start_ticks;
  auto text = base::json::Write(v);
  if (!text) return text.error();
  return base::WriteFileAtomic(RecordPath(s, r.label), *text, 0600);
}

// Serialises the stand-in's commands for this user, as launchd does.
class StateLock {
 public:
  // Opens or creates <dir>/lock and blocks until it holds an exclusive flock, retrying when a
  // signal interrupts the wait. O_CLOEXEC keeps the descriptor out of the programs Start spawns
  // while the lock is held; a child holding it would make every later command wait. The lock is
  // released when fd_ closes as Run returns.
  explicit StateLock(const std::string& dir) {
    fd_.reset(::open(base::JoinPath(dir, "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd_.valid()) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  base::UniqueFd fd_;
};

// Polls every kTick until the process is no longer Running or the limit has passed; true means it
// is gone. A zero limit gives a single check.
bool WaitGone(const Record& r, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Running(r)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kTick);
  }
  return true;
}

// SIGTERM, ExitTimeOut to finish, then SIGKILL to its whole group.
void Stop(const Record& r) {
  // Nothing is signalled when the recorded process has already ended or its pid has been reused.
  if (!Running(r)) return;
  ::kill(r.pid, SIGTERM);
  // ExitTimeOut seconds for a graceful end: with ExitTimeOut 1, SIGKILL follows about one second
  // after SIGTERM, and a negative value gives no wait.
  if (WaitGone(r, std::chrono::seconds(std::max<long long>(r.exit_timeout, 0)))) return;
  // The group is signalled only while the pid still leads its own group, as Start's new session
  // makes it; otherwise -pid could name an unrelated group. The pid itself is killed either way.
  if (auto info = ReadProc(r.pid); info && info->pgid == r.pid) ::kill(-r.pid, SIGKILL);
  ::kill(r.pid, SIGKILL);
  // Waits up to kKillWait. The outcome is not reported, so callers carry on either way.
  WaitGone(r, kKillWait);
}

// Starts the service's program; the record gets its pid, or 0 when it could
// not start (launchd keeps such a service loaded, as here).
void Start(const StandIn& s, Record& r, std::string& err) {
  // Cleared first, so any early return below leaves the record not running rather than pointing at
  // the old process.
  r.pid = 0;
  r.start_ticks.clear();
  if (r.program.empty()) return;
  base::ProcessSpec cmd;
  cmd.path = r.program[0];
  cmd.args.assign(r.program.begin() + 1, r.program.end());
  cmd.env = s.service_env;
  cmd.dir = "/";
  // A new session makes the program lead its own process group (pgid == pid), which Stop checks
  // before signalling the group.
  cmd.new_session = true;
  // Only an absolute program path is spawned; a relative or empty one leaves pid 0 and a message
  // in err.
  if (cmd.path.empty() || cmd.path[0] != '/') {
    err += "Service " + r.label + ": program path is not absolute\n";
    return;
  }
  auto p = base::Process::Start(cmd);
  if (!p.ok()) {
    err += "Service " + r.label + " could not be spawned: " + base::Text(p.error()) + "\n";
    return;
  }
  r.pid = (*p)->pid();
  // The record is what stops it later; this tool ends long before it does.
  (*p)->Release();
  // Tries up to 50 times, 1 ms apart, to read the new process's start time; if /proc never shows
  // the pid, start_ticks stays empty.
  for (int i = 0; i < 50; ++i) {
    if (auto info = ReadProc(r.pid)) {
      r.start_ticks = info->start_ticks;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// "gui/<uid>" of this user, or an error status.
int CheckDomain(const StandIn& s, const std::string& domain, std::string& err) {
  // Only the caller's exact GUI domain is known: with uid 501, "gui/501" gives 0, while "gui/502"
  // or "user/501" give 112.
  if (domain == "gui/" + std::to_string(s.uid)) return 0;
  err += "Could not find domain for " + domain + "\n";
  return kStatusNoSuchDomain;
}

// Splits "gui/<uid>/<label>"; status 0 and the label, or an error status.
int ParseTarget(const StandIn& s, const std::string& target, std::string& label, std::string& err) {
  // The last slash splits domain from label: "gui/501/com.x" gives domain "gui/501" and label
  // "com.x", while "gui/501/a/b" gives domain "gui/501/a", which CheckDomain refuses. No slash at
  // all, or only a leading one, is a usage error.
  size_t slash = target.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    err += "Unrecognized target specifier: " + target + "\n" + kUsage;
    return kStatusUsage;
  }
  if (int st = CheckDomain(s, target.substr(0, slash), err)) return st;
  label = target.substr(slash + 1);
  return 0;
}

// The label becomes a file name in the state folder, so it may hold no '/', may not start with '.'
// (which also rules out "." and ".."), and is at most 255 bytes.
bool UsableLabel(const std::string& label) {
  return !label.empty() && label[0] != '.' && label.find('/') == std::string::npos && label.size() <= 255;
}

int Print(const StandIn& s, const std::string& label, std::string& out, std::string& err) {
  // An unusable label is never looked up and reads as not loaded.
  auto r = UsableLabel(label) ? LoadRecord(s, label) : std::nullopt;
  if (!r) {
    err += "Could not find service \"" + label + "\" in domain for user gui: " + std::to_string(s.uid) + "\n";
    return kStatusNoSuchService;
  }
  // Decided once, so the state line and the pid line always agree.
  const bool running = Running(*r);
  out += "gui/" + std::to_string(s.uid) + "/" + label + " = {\n\tpath = " + r->plist +
         "\n\tstate = " + (running ? "running" : "not running") + "\n";
  if (running) out += "\tpid = " + std::to_string(r->pid) + "\n";
  out += "\tprogram = " + (r->program.empty() ? std::string() : r->program[0]) + "\n}\n";
  return kStatusOK;
}

// A missing path answers 2. A non-regular or unreadable file, a missing or unusable Label, or no
// program answers 5, and so does a label that already has a readable record.
int Bootstrap(const StandIn& s, const std::string& plist_path, std::string& err) {
  struct stat st;
  if (::stat(plist_path.c_str(), &st) != 0) {
    err += "Bootstrap failed: 2: No such file or directory\n";
    return kStatusNoSuchFile;
  }
  // Only a regular file is read: a FIFO or device would never end.
  base::Result<bundle::InfoPlist> plist =
      S_ISREG(st.st_mode) ? bundle::InfoPlist::Load(plist_path) : base::NewError("not a regular file");
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> program;
  if (plist.ok()) {
    label = plist->String("Label");
    program = plist->StringArray("ProgramArguments");
    // Program alone stands for a one-element ProgramArguments; ProgramArguments wins when both are
    // present.
    if (!program) {
      if (auto p = plist->String("Program")) program = std::vector<std::string>{*p};
    }
  }
  if (!label || !UsableLabel(*label) || !program || program->empty()) {
    err += "Bootstrap failed: 5: Input/output error\n";
    return kStatusIOError;
  }
  // A record that exists but cannot be read or parsed does not count as loaded here, so bootstrap
  // writes over it.
  if (LoadRecord(s, *label)) {
    err += "Bootstrap failed: 5: Input/output error\n";
    return kStatusIOError;
  }
  Record r;
  r.label = *label;
  r.plist = plist_path;
  r.program = *program;
  // plist is known to be loaded at this point, since label is set only when it was.
  r.exit_timeout = plist->Integer("ExitTimeOut").value_or(kDefaultExitTimeOut);
  // Without RunAtLoad the service is loaded with pid 0 until kickstart. A program that fails to
  // start still leaves the service loaded, with a message in err and status 0.
  if (plist->Bool("RunAtLoad").value_or(false)) Start(s, r, err);
  // Without a record the service is not loaded, so a program just started is stopped rather than
  // left running untracked.
  if (auto e = SaveRecord(s, r)) {
    Stop(r);
    err += "Bootstrap failed: 5: Input/output error\n";
    return kStatusIOError;
  }
  return kStatusOK;
}

int Kickstart(const StandIn& s, const std::string& label, bool kill_first, std::string& err) {
  auto r = UsableLabel(label) ? LoadRecord(s, label) : std::nullopt;
  if (!r) {
    err += "Could not find service \"" + label + "\" in domain for user gui: " + std::to_string(s.uid) + "\n";
    return kStatusNoSuchService;
  }
  // Without -k a running service is left as it is, and its record is not rewritten.
  if (Running(*r)) {
    if (!kill_first) return kStatusOK;
    Stop(*r);
  }
  // Reached when the service was not running or has just been stopped; a failed start still saves
  // pid 0 and answers 0.
  Start(s, *r, err);
  if (SaveRecord(s, *r)) {
    err += "Kickstart failed: 5: Input/output error\n";
    return kStatusIOError;
  }
  return kStatusOK;
}

int Bootout(const StandIn& s, const std::string& label, std::string& err) {
  auto r = UsableLabel(label) ? LoadRecord(s, label) : std::nullopt;
  if (!r) {
    err += "Boot-out failed: 3: No such process\n";
    return kStatusNoSuchProcess;
  }
  Stop(*r);
  // The record goes only after Stop has returned. A record that is already gone counts as success;
  // any other unlink failure keeps the service loaded and answers 5.
  if (::unlink(RecordPath(s, label).c_str()) != 0 && errno != ENOENT) {
    err += "Boot-out failed: 5: Input/output error\n";
    return kStatusIOError;
  }
  return kStatusOK;
}

// Gives the value of USER and LOGNAME. Falls back to the uid's digits when there is no passwd
// entry or it does not fit the 4096-byte buffer.
std::string UserName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

// Lives under home, so each HOME has its own records and its own lock.
std::string StandInStateDir(const std::string& home) {
  return base::JoinPath(home, "Library/Caches/launchd-standin");
}

// Fails only when HOME is missing or empty. service_env is the whole list Start hands to programs,
// built here rather than copied from the caller's environment.
base::Result<StandIn> StandIn::ForThisUser() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::NewError("$HOME is not defined");
  StandIn s;
  // The real uid, which also names the only domain, "gui/<uid>".
  s.uid = ::getuid();
  s.state_dir = StandInStateDir(home);
  const std::string user = UserName(s.uid);
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR gives /tmp; SHELL and PATH are fixed.
  s.service_env = {"HOME=" + std::string(home),
                   "USER=" + user,
                   "LOGNAME=" + user,
                   "SHELL=/bin/sh",
                   "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                   "TMPDIR=" + std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp")};
#ifdef OLVENRAY_TEST_HOOKS
  // Test builds: started programs reach the service simulator and keep the
  // sanitizers' settings.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Copies each caller variable whose entry starts with one of these prefixes, value included.
    for (std::string_view prefix : {"OLVENRAY_TEST_", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="}) {
      if (entry.substr(0, prefix.size()) == prefix) s.service_env.emplace_back(entry);
    }
  }
#endif
  return s;
}

// The whole command line is checked before any file is touched. print and bootout take exactly one
// target, bootstrap a domain and a file, and kickstart a target with an optional -k, so "kickstart
// -x T" or "bootstrap D" answers 64.
int StandIn::Run(const std::vector<std::string>& args, std::string& out, std::string& err) const {
  const std::string cmd = args.empty() ? "" : args[0];
  const size_t want = cmd == "print" || cmd == "bootout" ? 2 : cmd == "bootstrap" ? 3 : 0;
  const bool kickstart = cmd == "kickstart" && (args.size() == 2 || (args.size() == 3 && args[1] == "-k"));
  if (!kickstart && (want == 0 || args.size() != want)) {
    err += kUsage;
    return kStatusUsage;
  }
  // The private state folder must exist before the lock file inside it can be opened.
  if (auto e = base::MkdirAll(state_dir, 0700)) {
    err += "launchctl: " + base::Text(e) + "\n";
    return kStatusIOError;
  }
  // Held until Run returns, through any waits in Stop; another command on the same folder blocks
  // meanwhile, for as long as ExitTimeOut plus kKillWait.
  StateLock lock(state_dir);
  if (!lock.held()) {
    err += "launchctl: cannot lock " + state_dir + "\n";
    return kStatusIOError;
  }
  if (cmd == "bootstrap") {
    if (int st = CheckDomain(*this, args[1], err)) return st;
    return Bootstrap(*this, args[2], err);
  }
  std::string label;
  // For print, bootout and kickstart the target is always the last argument, after any -k.
  if (int st = ParseTarget(*this, args.back(), label, err)) return st;
  if (cmd == "print") return Print(*this, label, out, err);
  if (cmd == "bootout") return Bootout(*this, label, err);
  // Only kickstart is left here, and three arguments means -k was given, as checked above.
  return Kickstart(*this, label, args.size() == 3, err);
}

}  // namespace platform::launchd
