// The cloud VM's runtime: vLLM in one labelled docker container per agent,
// published on the loopback interface only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "device-agent/cloud_vm.h"

namespace deviceagent {
namespace {

using base::json::Value;

// Upper bound for all docker commands of one preparation; prepareCloudRuntime shortens it to the
// session's end when that is sooner.
constexpr std::chrono::minutes kPreparationLimit{20};
// Total time for a stop, longer than the 10 s grace passed to docker stop, so docker has time to
// kill the container after the grace.
constexpr std::chrono::seconds kStopLimit{20};
// Port vLLM listens on inside the container; the host side of the mapping is cloudRuntimePort(),
// which is the same port unless a test build moves it.
constexpr int kContainerPort = 8000;
// Label holding the runtime digest; prepareCloudRuntime reads it to decide whether an existing
// container may be started again.
constexpr const char* kRuntimeLabel = "olvenray.runtime";
// The inspection's output is one label value.
constexpr size_t kInspectLimit = 4096;
// Other commands' output is not used.
constexpr size_t kDiscardLimit = 4096;

base::Error Incomplete() { return base::NewError("incomplete approved runtime settings"); }

// Runs docker under ctx; a non-zero exit is "docker <command>: exit status N".
base::Result<base::RunResult> Docker(const base::ContextPtr& ctx, std::vector<std::string> args,
                                     size_t stdout_limit = kDiscardLimit) {
  base::ProcessSpec cmd;
  cmd.path = dockerProgram();
  cmd.args = std::move(args);
  base::RunOptions opts;
  opts.stdout_limit = stdout_limit;
  opts.stderr_limit = kDiscardLimit;
  // A non-zero exit comes back inside the result rather than as an error; DockerStep is what turns
  // it into one.
  return base::RunProcess(ctx, cmd, opts);
}

base::Error DockerStep(const base::ContextPtr& ctx, std::vector<std::string> args) {
  // The first argument names the command in error text, e.g. "docker start: exit status 1".
  const std::string command = args.empty() ? std::string() : args.front();
  auto res = Docker(ctx, std::move(args));
  if (!res.ok()) return base::WrapPrefix("docker " + command, res.error());
  // A signal takes precedence over the exit code in the message, e.g. "docker create: killed by
  // signal 9".
  if (res->exit_code != 0) {
    return base::NewError("docker " + command + ": " +
                          (res->signal != 0 ? "killed by signal " + std::to_string(res->signal)
                                            : "exit status " + std::to_string(res->exit_code)));
  }
  return nullptr;
}

// The template passes through a private temporary file, removed whatever
// becomes of the copy.
class TemplateFile {
 public:
  // Removes the file whenever mkstemps created it, even if writing then failed, so no partial
  // template is left behind.
  ~TemplateFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  base::Error Create() {
    std::error_code ec;
    // Falls back to /tmp when the temporary directory cannot be determined.
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) dir = "/tmp";
    std::string name = base::JoinPath(dir, "olvenray-tool-template-XXXXXX.jinja");
    // mkstemps fills in the six X's and keeps the 6-character ".jinja" suffix; it creates the file
    // exclusively, readable only by its owner.
    int fd = ::mkstemps(name.data(), 6);
    if (fd < 0) return base::ErrnoError("open", name, errno);
    path_ = name;
    base::Error err = base::WriteAll(fd, llamaToolChatTemplate(), name);
    // A close failure is reported only when the write succeeded, so the first error wins.
    if (::close(fd) != 0 && !err) err = base::ErrnoError("close", name, errno);
    return err;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int cloudRuntimePort() {
#ifdef OLVENRAY_TEST_HOOKS
  // Test builds only: a value that is not a number or lies outside 1..65535 is ignored and the
  // default port is used.
  if (const char* p = std::getenv("OLVENRAY_TEST_CLOUD_RUNTIME_PORT")) {
    auto n = base::ParseInt64(p);
    if (n && *n > 0 && *n < 65536) return static_cast<int>(*n);
  }
#endif
  return kContainerPort;
}

std::string cloudRuntimeBase() { return "http://127.0.0.1:" + std::to_string(cloudRuntimePort()); }

std::string dockerProgram() {
#ifdef OLVENRAY_TEST_DOCKER_PROGRAM
  return OLVENRAY_TEST_DOCKER_PROGRAM;
#else
  return "docker";
#endif
}

std::string cloudContainerName(const std::string& agent_id) { return "olvenray-vm-" + agent_id; }

// Every input field feeds the digest; changing a key or the order keys are set in changes it, and
// an existing container labelled with an older digest is then refused instead of reused.
base::Result<std::string> cloudRuntimeDigest(const cloudVMContract& contract) {
  const cloudVMInputs& in = contract.Inputs;
  Value source = Value::object();
  source["repository"] = in.ModelSource.Repository;
  source["revision"] = in.ModelSource.Revision;
  Value settings = Value::object();
  settings["max_model_len"] = in.RuntimeSettings.MaxModelLen;
  settings["quantization"] = in.RuntimeSettings.Quantization;
  settings["gpu_memory_utilization"] = in.RuntimeSettings.GPUMemoryUtilization;
  settings["tool_call_parser"] = in.RuntimeSettings.ToolCallParser;
  Value v = Value::object();
  v["target_ref"] = in.TargetRef;
  v["target_kind"] = in.TargetKind;
  v["aws_account_id"] = in.AWSAccountID;
  v["region"] = in.Region;
  v["model_id"] = in.ModelID;
  v["runtime_image"] = in.RuntimeImage;
  v["model_source"] = std::move(source);
  v["runtime_settings"] = std::move(settings);
  auto text = base::json::Write(v);
  if (!text.ok()) return base::WrapPrefix("runtime digest", text.error());
  return base::Sha256Hex(*text);
}

base::Result<std::vector<std::string>> cloudDockerArgs(const cloudVMContract& contract) {
  const cloudVMInputs& in = contract.Inputs;
  const auto& rs = in.RuntimeSettings;
  // Everything vLLM needs to start must be present; utilization must lie strictly between 0 and 1,
  // so 0.9 passes while 1.0, 0 or NaN fail.
  if (in.RuntimeImage.empty() || in.ModelSource.Repository.empty() || in.ModelID.empty() || rs.MaxModelLen <= 0 ||
      !(rs.GPUMemoryUtilization > 0 && rs.GPUMemoryUtilization < 1)) {
    return Incomplete();
  }
  // docker would read an image beginning with "-" as one of its options.
  if (in.RuntimeImage.front() == '-') return base::NewError("invalid approved runtime image");
  auto digest = cloudRuntimeDigest(contract);
  if (!digest.ok()) return digest.error();
  std::vector<std::string> args = {
      "create",
      "--name", cloudContainerName(contract.ClaimID),
      "--restart", "no",
      "--label", "olvenray.plan=" + contract.PlanDigest,
      "--label", std::string(kRuntimeLabel) + "=" + *digest,
      "--gpus", "all",
      "-p", "127.0.0.1:" + std::to_string(cloudRuntimePort()) + ":" + std::to_string(kContainerPort),
      in.RuntimeImage,
      "--model", in.ModelSource.Repository,
      "--revision", in.ModelSource.Revision,
      "--served-model-name", in.ModelID,
      "--max-model-len", std::to_string(rs.MaxModelLen),
      "--quantization", rs.Quantization,
      "--gpu-memory-utilization", base::FormatFloat(rs.GPUMemoryUtilization),
  };
  // Auto tool choice is switched on for any parser; only llama3_json also gets the compiled chat
  // template, which prepareCloudRuntime copies in before the start.
  if (!rs.ToolCallParser.empty()) {
    args.insert(args.end(), {"--enable-auto-tool-choice", "--tool-call-parser", rs.ToolCallParser});
  }
  if (rs.ToolCallParser == "llama3_json") args.insert(args.end(), {"--chat-template", kContainerToolTemplate});
  return args;
}

base::Error prepareCloudRuntime(const base::ContextPtr& ctx, const cloudVMContract& contract) {
  auto args = cloudDockerArgs(contract);
  if (!args.ok()) return args.error();

  // Every docker command runs under the earlier of 20 minutes and the
  // session's end.
  std::chrono::nanoseconds limit = kPreparationLimit;
  // The limit becomes the earlier of 20 minutes and the session's end, e.g. a stop_at 5 minutes
  // away gives a 5-minute deadline.
  if (contract.Session.StopAt) limit = base::TimeUntil(*contract.Session.StopAt, limit);
  const auto deadline = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(limit);
  auto [run_ctx, cancel] = base::Context::WithDeadline(ctx, deadline);
  // Releases the deadline's context on every return path below.
  struct Cancel {
    base::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};

  const std::string name = cloudContainerName(contract.ClaimID);
  auto digest = cloudRuntimeDigest(contract);
  if (!digest.ok()) return digest.error();
  // The output is just the label value; any failure, including a missing container, falls through
  // to creating a new one.
  auto inspected = Docker(run_ctx,
                          {"inspect", "--format", std::string("{{ index .Config.Labels \"") + kRuntimeLabel + "\" }}",
                           name},
                          kInspectLimit);
  if (inspected.ok() && inspected->exit_code == 0) {
    // A container whose label differs or is absent is never replaced here; an equal digest means
    // equal inputs, so the container is only started again.
    if (base::TrimSpace(inspected->out) != *digest) {
      return base::NewError("existing container belongs to another plan; review its removal before replacing it");
    }
    return DockerStep(run_ctx, {"start", name});
  }

  // Create, copy the template, then start: the copy needs the container to exist and must be in
  // place before vLLM reads it at start.
  if (auto err = DockerStep(run_ctx, *args)) return err;
  if (contract.Inputs.RuntimeSettings.ToolCallParser == "llama3_json") {
    // The temporary file is removed when this block ends, after the copy.
    TemplateFile file;
    if (auto err = file.Create()) return err;
    if (auto err = DockerStep(run_ctx, {"cp", file.path(), name + ":" + kContainerToolTemplate})) return err;
  }
  return DockerStep(run_ctx, {"start", name});
}

void stopCloudContainer(const base::ContextPtr& ctx, const std::string& container_name) {
  // Detached from ctx's cancellation so a stop still runs while the caller shuts down, but bounded
  // to 20 s.
  auto [stopping, cancel] = base::Context::WithTimeout(base::Context::WithoutCancel(ctx), kStopLimit);
  // Stopping a missing or stopped container is no failure; nothing else is
  // left to do about one that will not stop.
  (void)Docker(stopping, {"stop", "--time", "10", container_name});
  cancel();
}

void stopCloudRuntime(const std::string& agent_id) {
  stopCloudContainer(base::Context::Background(), cloudContainerName(agent_id));
}

}  // namespace deviceagent
