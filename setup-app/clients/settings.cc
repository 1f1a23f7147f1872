#include "setup-app/clients/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/service.h"
#include "setup-app/core/uuid.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/mode_words.h"

namespace setupapp {

namespace {

constexpr size_t kSettingsLimit = 1048576;  // bytes; exactly this many is read
// Deeper nesting is refused as the platform's decoder refuses it; it also
// keeps the recursive writer's stack bounded.
constexpr int kMaxNesting = 512;

const char* const kLinks = "Symbolic links are not supported for Claude Code settings.";
const char* const kUnreadable = "The existing Claude Code settings could not be read.";
const char* const kCannotWrite = "Cannot write private Claude Code settings.";
const char* const kCannotReplace = "Cannot replace Claude Code settings.";
const char* const kReinstall = "Reinstall the signed Device Agent in Applications.";
const char* const kDeviceEnvInvalid = "The existing Claude Code environment settings are invalid.";
const char* const kInvalidTeamAccess = "Invalid team access.";
const char* const kTeamEnvInvalid = "Existing Claude settings are invalid.";

using base::IsLink;

// Whether arrays and objects nest deeper than the limit (strings skipped).
bool TooDeep(const std::string& text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Reads at most limit + 1 bytes of an open file.
std::string ReadBounded(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformFailure(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The key helper command: the executable in double quotes, the mode and the
// grant. Only paths that a shell reads back unchanged inside double quotes
// are written.
bool QuotesSafely(const std::string& path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '$' || c == '`' || c == '\\') return false;
  }
  return true;
}

base::json::Value EnvOf(const base::json::Value& settings, const char* invalid) {
  if (!settings.is_object()) throw ClaudeSetupFailure(invalid);
  auto it = settings.find("env");
  if (it == settings.end()) return base::json::Value::object();
  if (!it->is_object()) throw ClaudeSetupFailure(invalid);
  return *it;
}

}  // namespace

namespace {

// The file's bytes, or nothing when nothing is there; the refusals every
// reader of a settings file shares.
std::optional<std::string> ReadSettingsFile(const std::string& path) {
  if (IsLink(base::Dirname(path)) || IsLink(path)) throw ClaudeSetupFailure(kLinks);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;

  // No link is followed and no special file waited on: a FIFO put in the
  // file's place must not hang the caller.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ELOOP) throw ClaudeSetupFailure(kLinks);
    throw PlatformFailure(base::ErrnoError("open", path, errno));
  }
  if (::fstat(file.fd, &st) != 0) throw PlatformFailure(base::ErrnoError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) throw PlatformFailure(base::ErrnoError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) throw PlatformFailure(base::NewError("read " + path + ": not a regular file"));
  if (static_cast<unsigned long long>(st.st_size) > kSettingsLimit) throw ClaudeSetupFailure(kUnreadable);
  std::string text = ReadBounded(file.fd, path, kSettingsLimit);
  if (text.size() > kSettingsLimit) throw ClaudeSetupFailure(kUnreadable);
  return text;
}

}  // namespace

base::json::Value parseSettingsText(const std::string& text) {
  if (TooDeep(text)) throw PlatformFailure(base::NewError("invalid JSON: nested too deeply"));
  // Written back after the merge: bytes that are not UTF-8 are refused, not
  // replaced, and numbers keep their text.
  auto parsed = base::json::ParseExact(text, base::json::BadUTF8::kRefuse, base::json::Numbers::kKeepText);
  if (!parsed.ok()) throw PlatformFailure(parsed.error());
  if (!parsed->is_object() && !parsed->is_array()) {
    throw PlatformFailure(base::NewError("invalid JSON: the top level is neither an array nor an object"));
  }
  return std::move(*parsed);
}

base::json::Value readClaudeSettings(const std::string& path) {
  std::optional<std::string> text = ReadSettingsFile(path);
  if (!text) return base::json::Value::object();
  base::json::Value parsed = parseSettingsText(*text);
  if (!parsed.is_object()) throw ClaudeSetupFailure(kUnreadable);
  return parsed;
}

std::optional<std::string> readClaudeSettingsBytes(const std::string& path) { return ReadSettingsFile(path); }

void saveClaudeSettings(const base::json::Value& settings, const std::string& file) {
  const std::string dir = base::Dirname(file);
  if (auto err = base::MkdirAll(dir, 0700)) throw PlatformFailure(err);

  auto encoded = base::json::WriteIndented(settings);
  if (!encoded.ok()) throw PlatformFailure(base::WrapPrefix("cannot encode settings", encoded.error()));
  const std::string& text = *encoded;

  // The copy is ".olvenray-<UUID>.tmp"; leftovers of writers cut short go
  // with the next write. rename(2) replaces a link at the target rather than
  // following it. Once the new file is in place a failed folder sync only
  // weakens its durability across a crash, which the caller cannot act on.
  const base::AtomicWriteOptions how{.temp_prefix = ".olvenray-",
                                     .temp_suffix = ".tmp",
                                     .unique = base::AtomicWriteOptions::Unique::kUUID,
                                     .folder_sync_required = false};
  if (auto err = base::WriteFileAtomic(file, text, 0600, how)) {
    throw ClaudeSetupFailure(base::Is(err, base::ErrAtomicReplace) ? kCannotReplace : kCannotWrite);
  }
}

base::json::Value claudeSettings(const base::json::Value& settings, const std::string& grant,
                                 const std::string& model, const ClientContract& contract,
                                 const std::string& executable) {
  if (!isUUID(grant) || model.empty() || executable != kInstalledSetupExecutable) throw ClaudeSetupFailure(kReinstall);
  base::json::Value env = EnvOf(settings, kDeviceEnvInvalid);
  env["ANTHROPIC_BASE_URL"] = base::ServiceBaseURL() + "/device-client";
  env["ANTHROPIC_AUTH_TOKEN"] = "";
  env["ANTHROPIC_API_KEY"] = "";
  env["ANTHROPIC_MODEL"] = model;
  env["ANTHROPIC_DEFAULT_HAIKU_MODEL"] = model;
  env["ANTHROPIC_DEFAULT_SONNET_MODEL"] = model;
  env["ANTHROPIC_DEFAULT_OPUS_MODEL"] = model;
  env["CLAUDE_CODE_SUBAGENT_MODEL"] = model;
  env["CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"] = "0";
  env["CLAUDE_CODE_API_KEY_HELPER_TTL_MS"] = "240000";
  env["CLAUDE_CODE_MAX_CONTEXT_TOKENS"] = std::to_string(contract.context);
  env["CLAUDE_CODE_MAX_OUTPUT_TOKENS"] = std::to_string(contract.output);
  env["CLAUDE_CODE_DISABLE_UNKNOWN_MODEL_WINDOW_ENFORCEMENT"] = "0";
  env["MAX_THINKING_TOKENS"] = "0";
  env["API_TIMEOUT_MS"] = std::to_string((contract.timeout + 15) * 1000);
  base::json::Value out = settings;
  out["env"] = std::move(env);
  out["model"] = model;
  out["apiKeyHelper"] = "\"" + executable + "\" " + kClaudeKeyMode + " " + grant;
  return out;
}

base::json::Value teamClaudeSettings(const base::json::Value& settings, const std::string& grant,
                                     const std::string& model, const std::string& executable) {
  if (!isUUID(grant) || model.empty() || !QuotesSafely(executable)) throw ClaudeSetupFailure(kInvalidTeamAccess);
  base::json::Value env = EnvOf(settings, kTeamEnvInvalid);
  env["ANTHROPIC_BASE_URL"] = base::ServiceBaseURL() + "/team-client/v1";
  env["ANTHROPIC_AUTH_TOKEN"] = "";
  env["ANTHROPIC_API_KEY"] = "";
  env["ANTHROPIC_MODEL"] = model;
  base::json::Value out = settings;
  out["env"] = std::move(env);
  out["model"] = model;
  out["apiKeyHelper"] = "\"" + executable + "\" " + kTeamKeyMode + " " + grant;
  return out;
}

}  // namespace setupapp
