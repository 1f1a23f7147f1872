#pragma once
// Helpers of the client-connection tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "setup-app/core/failures.h"
#include "testing/client_credentials.h"

namespace setupapp_test {

// An empty folder of the running test, made afresh.
inline std::filesystem::path FreshTestDir(const std::string& prefix) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             (prefix + "-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// What a client-connection call failed with.
struct Failure {
  std::string message;
  std::optional<std::string> code;
  bool operator==(const Failure&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const Failure& f) {
  return o << "{" << f.message << " | " << f.code.value_or("<none>") << "}";
}

// The ClaudeSetupFailure that f throws, or nothing when it returns.
template <class F>
std::optional<Failure> Fails(F&& f) {
  try {
    f();
  } catch (const setupapp::ClaudeSetupFailure& e) {
    return Failure{e.message, e.code};
  }
  return std::nullopt;
}

// The service saw a renewal with this id and then the same id once more,
// answered again rather than renewed twice.
inline void ExpectRepeatedOnce(const std::vector<testing_support::ClientCredentialService::Renewal>& renewals,
                               const std::string& id) {
  ASSERT_EQ(renewals.size(), 2u);
  EXPECT_EQ(renewals[0].renewalID, id);
  EXPECT_EQ(renewals[1].renewalID, id);
  EXPECT_TRUE(renewals[1].replayed);
}

}  // namespace setupapp_test
