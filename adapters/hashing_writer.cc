#include "adapters/hashing_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/sys.h"
#include "platform/system/system.h"

namespace adapters {

HashingWriter::HashingWriter(int fd, std::string name, int64_t offset, base::Sha256* hasher, Cache cache)
    : fd_(fd), name_(std::move(name)), offset_(offset), hasher_(hasher) {
  current_cap_ = kBufferSize - static_cast<size_t>(offset_ % static_cast<int64_t>(kBufferSize));
  // A file system that cannot bypass its cache is written through it.
  bypass_wanted_ = bypass_ = cache == Cache::kBypass && !platform::SetFileCacheBypass(fd_, true);
  tasks_.Go([this](const base::ContextPtr&) -> base::Error {
    // Every byte taken is hashed until a write fails.
    for (std::string_view b; !(b = ring_.Next(kHashing)).empty(); ring_.Release(kHashing)) {
      hasher_->Update(b.data(), b.size());
    }
    return nullptr;
  });
  tasks_.Go([this](const base::ContextPtr&) { return Store(); });
}

// An owner that needs the write error has called Finish already.
HashingWriter::~HashingWriter() { (void)Finish(); }

base::Error HashingWriter::WriteError() {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

base::Error HashingWriter::Write(const char* data, size_t len) {
  while (len > 0) {
    if (current_ == nullptr) {
      current_ = ring_.Acquire();
      current_len_ = 0;
      if (current_ == nullptr) return WriteError();  // stopped by a failed write
    }
    size_t n = std::min(len, current_cap_ - current_len_);
    memcpy(current_ + current_len_, data, n);
    current_len_ += n;
    data += n;
    len -= n;
    if (current_len_ == current_cap_) {
      ring_.Publish(current_len_);
      current_ = nullptr;
      current_cap_ = kBufferSize;
    }
  }
  return WriteError();
}

base::Error HashingWriter::Finish() {
  if (finished_) return WriteError();
  finished_ = true;
  if (current_ != nullptr && current_len_ > 0) ring_.Publish(current_len_);
  current_ = nullptr;
  ring_.Close();
  (void)tasks_.Wait();  // the storing task's failure is kept in err_ as well
  // The bytes are written; a descriptor left bypassing would only be slower.
  if (bypass_) (void)platform::SetFileCacheBypass(fd_, false);
  bypass_ = false;
  return WriteError();
}

base::Error HashingWriter::PutAll(const char* p, size_t left, int64_t at) {
  const auto aligned = [](int64_t v) { return v % static_cast<int64_t>(platform::kUncachedAlignment) == 0; };
  while (left > 0) {
    // Only aligned transfers can bypass the cache: a resumed start and the
    // tail go through it.
    const bool bypass = bypass_wanted_ && aligned(at) && aligned(static_cast<int64_t>(left));
    if (bypass != bypass_) {
      if (auto e = platform::SetFileCacheBypass(fd_, bypass)) return e;
      bypass_ = bypass;
    }
    ssize_t n = ::pwrite(fd_, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && bypass_) {
      // Refused uncached after all; the rest goes through the cache.
      bypass_wanted_ = false;
      continue;
    }
    if (n < 0) return base::ErrnoError("write", name_, errno);
    p += n;
    at += n;
    left -= static_cast<size_t>(n);
    written_ += n;
  }
  return nullptr;
}

base::Error HashingWriter::Store() {
  for (std::string_view b; !(b = ring_.Next(kStoring)).empty(); ring_.Release(kStoring)) {
    if (base::Error err = PutAll(b.data(), b.size(), offset_ + written_)) {
      {
        std::lock_guard<std::mutex> l(mu_);
        err_ = err;
      }
      // Nothing more is taken, hashed or written.
      ring_.Stop();
      return err;
    }
    // Start writeback of each 64 MiB as it fills.
    if (written_ - synced_from_ >= (int64_t{64} << 20)) {
      base::sys::StartWriteback(fd_, offset_ + synced_from_, written_ - synced_from_);
      synced_from_ = written_;
    }
  }
  return nullptr;
}

}  // namespace adapters
