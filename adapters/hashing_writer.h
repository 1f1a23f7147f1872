#pragma once
// Writes a stream to a file at a given offset and hashes it on a worker
// thread, so hashing and disk writes overlap with the network transfer. At
// most a few fixed buffers are in flight: memory does not grow with the file.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace adapters {

class HashingWriter {
 public:
  // Bytes go to fd from `offset` on; `hasher` continues a running hash (a
  // resumed prefix may already be in it). Writeback starts as data comes,
  // so the final flush has little left to do.
  HashingWriter(int fd, std::string name, int64_t offset, base::Sha256* hasher);
  ~HashingWriter();
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  // Queues data; returns the first write error once the worker has met one.
  base::Error Write(const char* data, size_t len);
  // Writes what is queued and stops the worker. Returns the first write
  // error (nullptr if none); written() is final afterwards.
  base::Error Finish();
  int64_t written() const { return written_; }

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t len = 0;
  };
  void Run();
  void Submit();

  static constexpr size_t kBufferSize = 1 << 20;
  static constexpr size_t kBuffers = 4;

  int fd_;
  std::string name_;
  int64_t offset_;
  base::Sha256* hasher_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Buffer> full_;
  std::vector<Buffer> free_;
  Buffer current_;
  bool done_ = false;
  bool finished_ = false;
  base::Error err_;
  int64_t written_ = 0;  // on disk (worker only until Finish)
  int64_t synced_from_ = 0;
  std::thread worker_;
};

}  // namespace adapters
