#include <gtest/gtest.h>

#include "base/crypto.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/memory_store.h"

namespace keychain {
namespace {

// A service name of this test run, so items never meet another run's.
Query FreshQuery(const std::string& service = "com.olvenray.keychain-test") {
  return {service, "account-" + base::HexEncode(base::RandomBytes(8))};
}

// The session's Secret Service (the tests run in their own D-Bus session
// with an unlocked keyring): the operations answer as the Keychain does.
TEST(UserKeychain, RoundTripWithKeychainStatuses) {
  auto store = UserKeychain();
  Query q = FreshQuery();
  std::optional<std::string> value;
  EXPECT_EQ(store->Copy(q, value), kItemNotFound);
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(store->Update(q, "v1"), kItemNotFound);
  EXPECT_EQ(store->Delete(q), kItemNotFound);

  // Values are bytes: NUL, invalid UTF-8 and a large value survive.
  const std::string bytes = std::string("a\0b\xff\xfe", 5) + std::string(300000, 'z');
  ASSERT_EQ(store->Add(q, bytes), kSuccess);
  EXPECT_EQ(store->Add(q, "other"), kDuplicateItem);
  ASSERT_EQ(store->Copy(q, value), kSuccess);
  EXPECT_EQ(value, bytes);

  ASSERT_EQ(store->Update(q, "v2"), kSuccess);
  ASSERT_EQ(store->Copy(q, value), kSuccess);
  EXPECT_EQ(value, "v2");

  // The account and the service both name the item.
  Query sibling{q.service + ".other", q.account};
  EXPECT_EQ(store->Copy(sibling, value), kItemNotFound);
  Query upper{q.service, q.account + "X"};
  EXPECT_EQ(store->Copy(upper, value), kItemNotFound);

  ASSERT_EQ(store->Delete(q), kSuccess);
  EXPECT_EQ(store->Copy(q, value), kItemNotFound);
  EXPECT_EQ(store->Delete(q), kItemNotFound);
}

TEST(UserKeychain, IdentityThatIsNotTextIsRefused) {
  auto store = UserKeychain();
  Query bad{"com.olvenray.keychain-test", std::string("\xff\xfe", 2)};
  std::optional<std::string> value;
  EXPECT_EQ(store->Add(bad, "v"), kParam);
  EXPECT_EQ(store->Copy(bad, value), kParam);
  Query nul{"com.olvenray.keychain-test", std::string("a\0b", 3)};
  EXPECT_EQ(store->Add(nul, "v"), kParam);
}

TEST(MemoryStore, ScriptedAnswersComeFirstAndChangeNothing) {
  MemoryStore store;
  Query q = FreshQuery();
  store.FailNext(MemoryStore::Op::kAdd, kInteractionNotAllowed);
  EXPECT_EQ(store.Add(q, "v"), kInteractionNotAllowed);
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_EQ(store.Add(q, "v"), kSuccess);
  store.FailNext(MemoryStore::Op::kCopy, kSuccess);
  std::optional<std::string> value;
  EXPECT_EQ(store.Copy(q, value), kSuccess);
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(store.Copy(q, value), kSuccess);
  EXPECT_EQ(value, "v");
  using Op = MemoryStore::Op;
  EXPECT_EQ(store.Calls(), (std::vector<Op>{Op::kAdd, Op::kAdd, Op::kCopy, Op::kCopy}));
}

}  // namespace
}  // namespace keychain
