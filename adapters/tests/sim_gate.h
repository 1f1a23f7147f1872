#pragma once
// A gate a simulator handler waits on until the test opens it; opened at the
// latest when the guard goes out of scope, so no handler outlives a test.
#include <condition_variable>
#include <mutex>

namespace adapters_test {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

}  // namespace adapters_test
