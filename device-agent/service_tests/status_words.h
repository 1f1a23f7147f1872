#pragma once
// What the service's status file said over a test, word by word, taken as
// each word is written.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device-agent/status.h"

namespace deviceagent_test {

// This machine's memory figure for n GiB, as the test variable takes it.
inline std::string GiB(int n) { return std::to_string(int64_t{n} << 30); }

// The status words written for one state path, in order. With
// kOncePerRun a word repeated in a row counts once, as a reader of the file
// would see it.
class StatusWords {
 public:
  enum Repeats { kEveryWrite, kOncePerRun };

  explicit StatusWords(const std::string& state_path, Repeats repeats = kEveryWrite) {
    deviceagent::testhooks::SetStatusObserver(
        [this, state_path, repeats](const std::string& path, std::string_view word) {
          if (path != state_path) return;
          std::lock_guard<std::mutex> l(mu_);
          if (repeats == kEveryWrite || words_.empty() || words_.back() != word) words_.emplace_back(word);
        });
  }
  ~StatusWords() { deviceagent::testhooks::SetStatusObserver(nullptr); }
  StatusWords(const StatusWords&) = delete;
  StatusWords& operator=(const StatusWords&) = delete;

  std::vector<std::string> words() {
    std::lock_guard<std::mutex> l(mu_);
    return words_;
  }
  size_t count(const std::string& word) {
    auto w = words();
    return std::count(w.begin(), w.end(), word);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> words_;
};

}  // namespace deviceagent_test
