/*
 * Tests the Secret Service store against a live session's keyring, the bus lookup against a
 * scratch runtime tree, and the in-memory store and Save with scripted answers. The locked-keyring
 * test re-runs this binary inside a keyring session of its own, so locking it touches no other
 * test's keyring. Queries get random accounts so items of different runs never collide.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/memory_store.h"
#include "platform/keychain/session_bus.h"
#include "testing/scratch.h"
#include "testing/testing.h"

namespace keychain {
namespace {

// A service name of this test run, so items never meet another run's.
Query FreshQuery(const std::string& service = "com.olvenray.keychain-test") {
  // Eight random bytes hex-encoded give a 16-character account suffix.
  return {service, "account-" + base::HexEncode(base::RandomBytes(8).value())};
}

// The session's Secret Service (the tests run in their own D-Bus session
// with an unlocked keyring): the operations answer as the Keychain does.
TEST(UserKeychain, RoundTripWithKeychainStatuses) {
  auto store = UserKeychain();
  Query q = FreshQuery();
  std::optional<std::string> value;
  // Copy clears `value` before searching, so even a miss leaves it empty.
  EXPECT_EQ(store->Copy(q, value), kItemNotFound);
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(store->Update(q, "v1"), kItemNotFound);
  EXPECT_EQ(store->Delete(q), kItemNotFound);

  // Values are bytes: NUL, invalid UTF-8 and a large value survive.
  const std::string bytes = std::string("a\0b\xff\xfe", 5) + std::string(300000, 'z');
  ASSERT_EQ(store->Add(q, bytes), kSuccess);
  // The second Add must fail without overwriting; the following Copy still sees the first bytes.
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
  // These two bytes are not valid UTF-8, so the identity check answers kParam before any bus call.
  Query bad{"com.olvenray.keychain-test", std::string("\xff\xfe", 2)};
  std::optional<std::string> value;
  EXPECT_EQ(store->Add(bad, "v"), kParam);
  EXPECT_EQ(store->Copy(bad, value), kParam);
  // An embedded NUL passes the UTF-8 check but is refused by the NUL check, since attributes are
  // passed as C strings.
  Query nul{"com.olvenray.keychain-test", std::string("a\0b", 3)};
  EXPECT_EQ(store->Add(nul, "v"), kParam);
}

// A locked keychain is never unlocked or prompted for: every operation
// answers "interaction not allowed". Runs in a session of its own whose
// login keyring, made with a password in a scratch folder, exists, so
// locking it touches no other test and no keyring of the user's.
TEST(UserKeychain, LockedCollectionAnswersInteractionNotAllowed) {
  // Outer run: without the variable, the test re-runs this binary through the keyring-session
  // script with a login password and a scratch session folder, filtered to this test alone. Output
  // goes to a file so it can be shown on failure.
  if (std::getenv("OLVENRAY_KEYCHAIN_LOCK_TEST") == nullptr) {
    testing_support::ScratchDir dir("keychain-lock");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string out_path = dir / "out.txt";
    std::string cmd = "OLVENRAY_KEYCHAIN_LOCK_TEST=1 '" + testing_support::SourceDir() +
                      "/scripts/keyring-session' -p login-password '" + (dir / "session") + "' '" + self +
                      "' --gtest_filter=UserKeychain.LockedCollectionAnswersInteractionNotAllowed >'" + out_path +
                      "' 2>&1";
    int status = std::system(cmd.c_str());
    auto out = base::ReadFile(out_path);
    ASSERT_TRUE(out.ok()) << base::Text(out.error());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << *out;
    // Exit status 0 alone would also come from a filter that matched nothing, so the inner run
    // must report exactly one passed test.
    EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
    return;
  }
  // Inner run, inside the new session with its unlocked login keyring.
  auto store = UserKeychain();
  Query q = FreshQuery();
  // The item exists before the lock, so the answers below come from the lock and not from a
  // missing item.
  ASSERT_EQ(store->Add(q, "v"), kSuccess);

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* login =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr) << "the session has no login keyring";
  GList* objects = g_list_append(nullptr, login);
  // Locks the login collection directly through libsecret, and at least one object must be
  // reported locked.
  ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);

  std::optional<std::string> value;
  EXPECT_EQ(store->Copy(q, value), kInteractionNotAllowed);
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(store->Update(q, "w"), kInteractionNotAllowed);
  EXPECT_EQ(store->Delete(q), kInteractionNotAllowed);
  // A new query finds nothing and reaches Add's check of the locked collection.
  EXPECT_EQ(store->Add(FreshQuery(), "w"), kInteractionNotAllowed);
  g_object_unref(login);
  g_object_unref(service);
}

// Where the bus is looked for when no address is given: the runtime folder
// the variable names, else the user's folder under /run/user (moved into
// scratch space here); only a socket counts.
TEST(SessionBusAddress, FoundWhereTheDesktopKeepsIt) {
  testing_support::ScratchDir scratch("session-bus");
  // `users` stands in for /run/user, and `mine` is this uid's folder below it.
  const std::string users = scratch / "users", mine = users + "/" + std::to_string(::getuid());
  const std::string plain = scratch / "plain", empty = scratch / "empty";
  for (const std::string& dir : {mine, plain, empty}) std::filesystem::create_directories(dir);
  for (const std::string& dir : {mine, plain}) {
    const std::string bus = dir + "/bus";
    if (dir == plain) {
      // `plain` gets a regular file named bus, to show that only a socket counts.
      std::ofstream(bus) << "not a socket";
      continue;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(bus.size(), sizeof addr.sun_path);
    bus.copy(addr.sun_path, bus.size());
    // Binding creates the socket file, which stays after the descriptor is closed, so stat later
    // sees a socket.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << bus;
    ::close(fd);
  }
  using Env = std::optional<std::string>;
  struct Case {
    const char* name;
    Env address, runtime;
    std::optional<std::string> want;
  } cases[] = {
      {"the address given", "unix:path=/given", mine, "unix:path=/given"},
      {"an empty address", "", mine, "unix:path=" + mine + "/bus"},
      {"the runtime folder", std::nullopt, mine, "unix:path=" + mine + "/bus"},
      {"the user's folder", std::nullopt, std::nullopt, "unix:path=" + mine + "/bus"},
      {"a file that is no socket", std::nullopt, plain, std::nullopt},
      // Not the user's folder then: the variable names the session's own.
      {"a runtime folder without a bus", std::nullopt, empty, std::nullopt},
  };
  // The root variable is set once for all cases. Each case then sets or clears the other two, so
  // "the user's folder" reaches `mine` through users/<uid>.
  testing_support::ScopedEnv root("OLVENRAY_TEST_RUN_USER_DIR", users);
  for (const Case& c : cases) {
    testing_support::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    testing_support::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(SessionBusAddress(), c.want) << c.name;
  }
}

TEST(MemoryStore, ScriptedAnswersComeFirstAndChangeNothing) {
  MemoryStore store;
  Query q = FreshQuery();
  // A scripted Add answers without storing: Size stays 0, and the next Add succeeds normally.
  store.FailNext(MemoryStore::Op::kAdd, kInteractionNotAllowed);
  EXPECT_EQ(store.Add(q, "v"), kInteractionNotAllowed);
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_EQ(store.Add(q, "v"), kSuccess);
  // A scripted kSuccess for Copy answers success with no value; the next Copy reads the stored
  // "v".
  store.FailNext(MemoryStore::Op::kCopy, kSuccess);
  std::optional<std::string> value;
  EXPECT_EQ(store.Copy(q, value), kSuccess);
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(store.Copy(q, value), kSuccess);
  EXPECT_EQ(value, "v");
  using Op = MemoryStore::Op;
  // Scripted calls are logged too, so all four calls appear in order.
  EXPECT_EQ(store.Calls(), (std::vector<Op>{Op::kAdd, Op::kAdd, Op::kCopy, Op::kCopy}));
}

TEST(Save, UpdatesFirstAndAddsOnlyWhenNothingWasFound) {
  using Op = MemoryStore::Op;
  struct Case {
    const char* name;
    std::function<void(MemoryStore&, const Query&)> arrange;
    Status want;
    std::vector<Op> calls;
    std::optional<std::string> stored;
  };
  // Each case gets a fresh store and query. `stored` is what Get sees afterwards: a refused update
  // keeps "old" and no add follows, because Save adds only after kItemNotFound.
  const std::vector<Case> cases = {
      {"new item", [](MemoryStore&, const Query&) {}, kSuccess, {Op::kUpdate, Op::kAdd}, "new"},
      {"existing item", [](MemoryStore& s, const Query& q) { s.Put(q, "old"); }, kSuccess, {Op::kUpdate}, "new"},
      {"update refused: no add",
       [](MemoryStore& s, const Query& q) {
         s.Put(q, "old");
         s.FailNext(Op::kUpdate, kInteractionNotAllowed);
       },
       kInteractionNotAllowed, {Op::kUpdate}, "old"},
      {"add refused", [](MemoryStore& s, const Query&) { s.FailNext(Op::kAdd, kAuthFailed); }, kAuthFailed,
       {Op::kUpdate, Op::kAdd}, std::nullopt},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    const Query q = FreshQuery();
    c.arrange(store, q);
    EXPECT_EQ(Save(store, q, "new"), c.want) << c.name;
    EXPECT_EQ(store.Calls(), c.calls) << c.name;
    EXPECT_EQ(store.Get(q), c.stored) << c.name;
  }
}

}  // namespace
}  // namespace keychain
