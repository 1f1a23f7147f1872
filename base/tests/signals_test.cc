#include "base/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/process.h"

namespace {

using namespace std::chrono_literals;

TEST(SignalContext, FirstSignalEndsTheContextAndLaterOnesDoNotKill) {
  auto sc = base::SignalContext::Start(base::Context::Background(), {SIGTERM, SIGINT});
  ASSERT_TRUE(sc.ok()) << base::Text(sc.error());
  EXPECT_FALSE((*sc)->context()->Done());
  EXPECT_EQ((*sc)->received(), 0);
  // A second one is refused while the first lives.
  EXPECT_FALSE(base::SignalContext::Start(base::Context::Background(), {SIGTERM}).ok());

  // Sent from a thread of its own: whichever thread takes it, it arrives.
  std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
  EXPECT_TRUE((*sc)->context()->WaitFor(10s));
  EXPECT_EQ((*sc)->received(), SIGTERM);
  // More of them while the work finishes end nothing else.
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*sc)->received(), SIGTERM);
  sc->reset();

  // Afterwards the next one starts clean: earlier bytes do not end it.
  auto again = base::SignalContext::Start(base::Context::Background(), {SIGINT});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->context()->WaitFor(100ms));
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE((*again)->context()->WaitFor(10s));
  EXPECT_EQ((*again)->received(), SIGINT);
}

TEST(SignalContext, HandlingIsGivenBackAndChildrenGetDefaults) {
  // In a child process of its own, so that the default action can be seen.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      auto sc = base::SignalContext::Start(base::Context::Background(), {SIGTERM});
      if (!sc.ok()) ::_exit(10);
      // A child started meanwhile still dies of SIGTERM.
      base::ProcessSpec sleeper{.path = "/bin/sleep", .args = {"30"}};
      auto child = base::Process::Start(sleeper);
      if (!child.ok()) ::_exit(11);
      (*child)->Signal(SIGTERM);
      auto code = (*child)->Wait(base::Context::Background());
      if (!code || (*child)->TermSignal() != SIGTERM) ::_exit(12);
    }
    // Given back: SIGTERM ends this process as usual.
    ::kill(::getpid(), SIGTERM);
    ::sleep(10);
    ::_exit(13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
