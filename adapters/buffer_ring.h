#pragma once
// Fixed buffers handed from one producer to a fixed set of consumers, each of
// which sees every filled buffer in order. A buffer is filled again only once
// every consumer has released it, so memory stays at count x size whatever
// passes through, and a slow consumer holds the producer back instead of
// letting data pile up. Buffers start at a multiple of
// platform::kUncachedAlignment, so transfers that bypass the file cache can
// use them.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace adapters {

class BufferRing {
 public:
  BufferRing(size_t count, size_t size, size_t consumers);
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  size_t size() const { return size_; }

  // Producer: the next buffer to fill (size() bytes), waiting until every
  // consumer has released it; nullptr once stopped.
  char* Acquire();
  // Producer: hands the acquired buffer over with its first len (> 0) bytes.
  void Publish(size_t len);
  // Producer: nothing more comes; consumers drain what is there.
  void Close();

  // Consumer c: the next filled buffer, waiting for one; empty once the ring
  // is closed and drained, or stopped. Release it before asking again.
  std::string_view Next(size_t c);
  void Release(size_t c);

  // Anyone: ends the exchange; every waiting call returns at once.
  void Stop();

 private:
  struct Free {
    void operator()(char* p) const;
  };
  struct Slot {
    std::unique_ptr<char, Free> data;
    size_t len = 0;
  };
  uint64_t Slowest() const;  // fewest buffers released by a consumer

  const size_t size_;
  std::vector<Slot> slots_;
  std::mutex mu_;
  std::condition_variable filled_;  // consumers wait here
  std::condition_variable freed_;   // the producer waits here
  uint64_t published_ = 0;          // buffers handed over so far
  std::vector<uint64_t> released_;  // per consumer
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace adapters
