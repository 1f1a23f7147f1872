#include "setup-app/update/update_confirmation.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "platform/bundle/bundle.h"
#include "product/product.h"
#include "setup-app/background_agent.h"
#include "setup-app/core/blocking.h"
#include "setup-app/core/device_state.h"

namespace setupapp {

namespace {

// A version is a few bytes; a marker far larger is no version of ours.
constexpr size_t kMarkerLimit = 4096;

const char* const kNeedsAttention = "Update confirmation needs attention. ";
const char* const kStateUnusable =
    "The update is installed. Reopen Connections to confirm this Mac; its registration was retained.";
const char* const kNotConfirmed =
    "Olvenray could not confirm the restarted service. Review Connections, then reopen the app to retry.";

// The marker's text; nothing when it cannot be read (a link or a folder
// included).
std::optional<std::string> ReadMarker(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMarkerLimit + 1, /*follow_links=*/false);
  if (!text.ok() || text->size() > kMarkerLimit) return std::nullopt;
  return *text;
}

bool AgentVersionIs(const base::json::Value& reply, const std::string& version) {
  auto it = reply.find("agent_version");
  return it != reply.end() && it->is_string() && it->get<std::string>() == version;
}

bool Exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

}  // namespace

bool macUpdateConfirmed(const base::json::Value& reply, const std::string& expected) {
  if (!reply.is_object() || !AgentVersionIs(reply, expected)) return false;
  if (auto ready = reply.find("upgrade_ready"); ready != reply.end()) {
    return ready->is_boolean() && ready->get<bool>();
  }
  auto state = reply.find("device_state");
  return state != reply.end() && state->is_string() && state->get<std::string>() == "ready";
}

std::optional<std::string> finishPendingMacUpdate(const base::ContextPtr& ctx, UpdateConfirmation& c) {
  if (!c.appVersion) return std::nullopt;
  const std::string& version = *c.appVersion;
  if (!agentStateExists(c.statePath)) return std::nullopt;
  try {
    const std::optional<std::string> marker = ReadMarker(c.markerPath);
    auto state = loadAgentState(c.statePath);
    if (!state.ok()) {
      if (base::Is(state.error(), ErrAgentStateIncomplete)) throw setupFailure(state.error(), kStateUnusable);
      throw PlatformFailure(state.error());
    }
    const std::string path = "/device-agent/v1/devices/" + state->deviceID + "/update-status";
    const base::json::Value first = c.transport.post(ctx, path, state->agentToken, base::json::Value::object());
    const bool serviceKnowsVersion = AgentVersionIs(first, version);
    // Without a finished update of this version, a service that already
    // knows it needs nothing more.
    if (marker != version && serviceKnowsVersion) return std::nullopt;

    if (base::Error err = base::WriteFileAtomic(c.markerPath, version, 0644)) throw PlatformFailure(err);
    {
      std::lock_guard<std::recursive_mutex> lock(serviceMutationLock());
      // A stop by the owner in this run wins over the restart.
      // A restart cut short could leave the agent stopped: once begun it
      // runs to its end.
      if (startupRestartAllowed() && Exists(c.launchAgentPlist) && c.enableAgent) {
        if (base::Error err = c.enableAgent(base::Context::WithoutCancel(ctx), /*restart=*/!serviceKnowsVersion)) {
          throw PlatformFailure(err);
        }
      }
    }

    // The first reply came before the restart: it never confirms.
    const auto deadline = ctx->Now() + c.deadline;
    bool confirmed = false;
    while (ctx->Now() < deadline) {
      if (macUpdateConfirmed(c.transport.post(ctx, path, state->agentToken, base::json::Value::object()), version)) {
        confirmed = true;
        break;
      }
      if (waitForNativeCheck(ctx, c.pollSeconds)) return std::nullopt;
    }
    if (!confirmed) {
      throw ClaudeSetupFailure("Agent " + version +
                               " is installed, but Olvenray has not confirmed its new heartbeat and approved model. "
                               "Keep the Mac awake and review Connections.");
    }
    if (::unlink(c.markerPath.c_str()) != 0 && errno != ENOENT) {
      throw PlatformFailure(base::ErrnoError("unlink", c.markerPath, errno));
    }
    return "Olvenray confirmed Device Agent " + version + " is connected. Your registration is retained.";
  } catch (const ClaudeSetupFailure& failure) {
    if (ctx->Done()) return std::nullopt;  // no one is left to read it
    return kNeedsAttention + failure.message;
  } catch (...) {
    if (ctx->Done()) return std::nullopt;
    return std::string(kNeedsAttention) + kNotConfirmed;
  }
}

UpdateConfirmation thisAppsUpdateConfirmation() {
  UpdateConfirmation c;
  c.appVersion = bundle::Bundle::Main().ShortVersion();
  auto state = agentStatePath();
  if (state.ok()) {
    c.statePath = *state;
    c.markerPath = product::PendingUpdateVersionPath(*state);
  }
  auto plist = product::LaunchAgentPlistPath();
  if (plist.ok()) c.launchAgentPlist = *plist;
  c.enableAgent = [](const base::ContextPtr& ctx, bool restart) {
    return backgroundAgent(ctx, /*enable=*/true, restart);
  };
  return c;
}

std::optional<std::string> finishPendingMacUpdate(const base::ContextPtr& ctx) {
  UpdateConfirmation c = thisAppsUpdateConfirmation();
  if (c.statePath.empty()) return std::nullopt;  // no home: no state file either
  return finishPendingMacUpdate(ctx, c);
}

}  // namespace setupapp
