/*
 * Runs the ring on two counters under one mutex: published_ counts buffers handed over, and
 * released_ counts, per consumer, buffers let go, so buffer number i always lives in slot i %
 * count. The producer calls Acquire then Publish for each buffer and Close at the end. Each
 * consumer loops Next then Release until Next returns empty. Stop wakes every waiter.
 */
#include "adapters/buffer_ring.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/system/system.h"

namespace adapters {

void BufferRing::Free::operator()(char* p) const { std::free(p); }

BufferRing::BufferRing(size_t count, size_t size, size_t consumers)
    : size_(size), slots_(count), released_(consumers, 0) {
  for (Slot& s : slots_) {
    void* p = nullptr;
    // If an allocation fails, the throw leaves the constructor, and slots already filled are freed
    // by their unique_ptr when slots_ is destroyed.
    if (::posix_memalign(&p, platform::kUncachedAlignment, size) != 0) throw std::bad_alloc();
    s.data.reset(static_cast<char*>(p));
  }
}

uint64_t BufferRing::Slowest() const { return *std::min_element(released_.begin(), released_.end()); }

char* BufferRing::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  // Example: with 4 slots, published_ at 6 and the slowest consumer at 2, four buffers are still
  // held, so the producer waits.
  freed_.wait(lock, [&] { return stopped_ || published_ - Slowest() < slots_.size(); });
  if (stopped_) return nullptr;
  // Only the producer touches this slot until it is published.
  return slots_[published_ % slots_.size()].data.get();
}

void BufferRing::Publish(size_t len) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[published_ % slots_.size()].len = len;
    ++published_;
  }
  filled_.notify_all();
}

void BufferRing::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  filled_.notify_all();
}

std::string_view BufferRing::Next(size_t c) {
  std::unique_lock<std::mutex> lock(mu_);
  filled_.wait(lock, [&] { return stopped_ || closed_ || released_[c] < published_; });
  // A closed ring still hands out whatever is left; it gives an empty view only once released_[c]
  // has caught up with published_.
  if (stopped_ || released_[c] == published_) return {};
  const Slot& s = slots_[released_[c] % slots_.size()];
  return {s.data.get(), s.len};
}

void BufferRing::Release(size_t c) {
  bool freed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A buffer is free again only when the last consumer lets it go.
    const uint64_t before = Slowest();
    ++released_[c];
    freed = Slowest() != before;
  }
  // Only the producer waits on freed_, so waking one thread is enough.
  if (freed) freed_.notify_one();
}

void BufferRing::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  filled_.notify_all();
  freed_.notify_all();
}

}  // namespace adapters
