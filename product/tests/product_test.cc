/*
 * Tests the path helpers. The HOME-derived paths follow whatever HOME holds and fail when HOME is
 * empty or unset, and each side-file helper appends its own suffix. HomeGuard snapshots HOME when
 * constructed and puts it back, or removes it, when destroyed, so a test may set or unset HOME
 * freely.
 */
#include "product/product.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

class HomeGuard {
 public:
  HomeGuard() {
    const char* old = std::getenv("HOME");
    // had_ tells "unset" apart from "set to empty", so the destructor can restore the exact
    // earlier state.
    had_ = old != nullptr;
    if (had_) saved_ = old;
  }
  ~HomeGuard() {
    if (had_) ::setenv("HOME", saved_.c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(Paths, FollowHome) {
  HomeGuard guard;
  ::setenv("HOME", "/home/owner", 1);
  EXPECT_EQ(*product::AgentDataDir(), "/home/owner/Library/Application Support/olvenray-device-agent");
  EXPECT_EQ(*product::DefaultStatePath(), "/home/owner/Library/Application Support/olvenray-device-agent/state.json");
  EXPECT_EQ(*product::LaunchAgentPlistPath(), "/home/owner/Library/LaunchAgents/com.olvenray.device-agent.plist");
  EXPECT_EQ(product::PendingUpdateVersionPath("/d/state.json"), "/d/pending-update-version");
  // A bare file name has no folder, so the marker gets no folder either.
  EXPECT_EQ(product::PendingUpdateVersionPath("state.json"), "pending-update-version");

  ::setenv("HOME", "", 1);
  auto empty = product::AgentDataDir();
  ASSERT_FALSE(empty.ok());
  // AgentDataDir passes UserConfigDir's error text through unchanged.
  EXPECT_EQ(base::Text(empty.error()), "$HOME is not defined");
  EXPECT_FALSE(product::LaunchAgentPlistPath().ok());
  ::unsetenv("HOME");
  // An unset HOME takes the same failing path as an empty one, and the failure reaches
  // DefaultStatePath through AgentDataDir.
  EXPECT_FALSE(product::UserConfigDir().ok());
  EXPECT_FALSE(product::DefaultStatePath().ok());
}

TEST(Paths, FilesBesideTheStatePath) {
  const struct {
    // A table of function pointers: each helper shares the signature std::string(const
    // std::string&).
    std::string (*name)(const std::string&);
    const char* want;
  } cases[] = {
      {product::StatusPath, "/s/state.json.status"},
      {product::ServiceLockPath, "/s/state.json.service.lock"},
      {product::SetupLockPath, "/s/state.json.setup.lock"},
      {product::PublicKeyPath, "/s/state.json.public-key"},
      {product::TerminationPath, "/s/state.json.termination.json"},
      {product::PreparationFailurePath, "/s/state.json.preparation-failure.json"},
      {product::RuntimeOwnerPath, "/s/state.json.runtime-owner.json"},
      {product::RuntimeExitPath, "/s/state.json.runtime-exit.json"},
  };
  // Every case starts from the same state path, so only the suffix differs.
  for (const auto& c : cases) EXPECT_EQ(c.name("/s/state.json"), c.want);
}

}  // namespace
