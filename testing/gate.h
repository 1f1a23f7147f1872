#pragma once
// A gate that simulator handlers wait on until the test opens it.
#include <condition_variable>
#include <mutex>

namespace testing_support {

class Gate {
 public:
  explicit Gate(bool open = false) : open_(open) {}

  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
};

// Opens the gate at the latest when it goes out of scope, so that no
// handler outlives a test.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

}  // namespace testing_support
