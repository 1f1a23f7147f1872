#pragma once
// Writes a stream to a file at a given offset and hashes it, on two tasks of
// their own, so neither the network transfer, the hash nor the disk write
// waits for the others. At most a few fixed buffers are in flight: memory
// does not grow with the file.
#include <cstdint>
#include <mutex>
#include <string>

#include "adapters/buffer_ring.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/tasks.h"

namespace adapters {

class HashingWriter {
 public:
  // kBypass writes around the file cache (a model is far larger than what
  // the cache should give it); the writer turns the bypass off again when
  // it finishes.
  enum class Cache { kKeep, kBypass };

  // Bytes go to fd from `offset` on; `hasher` continues a running hash (a
  // resumed prefix may already be in it). Writeback starts as data comes,
  // so the final flush has little left to do.
  HashingWriter(int fd, std::string name, int64_t offset, base::Sha256* hasher, Cache cache = Cache::kKeep);
  ~HashingWriter();
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  // Queues data; returns the first write error once the writer has met one.
  base::Error Write(const char* data, size_t len);
  // Writes and hashes what is queued and stops the tasks. Returns the first
  // write error (nullptr if none); written() and the hash are final
  // afterwards.
  base::Error Finish();
  int64_t written() const { return written_; }

 private:
  base::Error Store();
  base::Error PutAll(const char* p, size_t left, int64_t at);
  base::Error WriteError();

  // Small buffers: what a crash loses is at most what sits in them, since a
  // resumed download starts from what is on disk.
  static constexpr size_t kBufferSize = 1 << 20;
  static constexpr size_t kBuffers = 8;
  static constexpr size_t kHashing = 0, kStoring = 1;  // the ring's consumers

  int fd_;
  std::string name_;
  int64_t offset_;
  base::Sha256* hasher_;

  BufferRing ring_{kBuffers, kBufferSize, 2};
  char* current_ = nullptr;  // being filled by Write
  size_t current_len_ = 0;
  // The first buffer ends where the file offset reaches a multiple of the
  // buffer size, so that every later write is aligned for the bypass.
  size_t current_cap_;
  bool bypass_wanted_ = false;  // asked for and not refused
  bool bypass_ = false;         // on now (storing task only until Finish)
  bool finished_ = false;
  std::mutex mu_;
  base::Error err_;       // the first write error
  int64_t written_ = 0;   // on disk (storing task only until Finish)
  int64_t synced_from_ = 0;
  // Queued bytes are written even when the download is cancelled, so a
  // resume keeps them: the tasks follow no caller's context. Declared last,
  // so the tasks end before what they use.
  base::TaskGroup tasks_{base::Context::Background()};
};

}  // namespace adapters
