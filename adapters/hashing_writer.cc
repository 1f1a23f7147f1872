#include "adapters/hashing_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace adapters {

HashingWriter::HashingWriter(int fd, std::string name, int64_t offset, base::Sha256* hasher)
    : fd_(fd), name_(std::move(name)), offset_(offset), hasher_(hasher) {
  for (size_t i = 0; i + 1 < kBuffers; ++i) free_.push_back(Buffer{std::unique_ptr<char[]>(new char[kBufferSize]), 0});
  current_ = Buffer{std::unique_ptr<char[]>(new char[kBufferSize]), 0};
  worker_ = std::thread([this] { Run(); });
}

// An owner that needs the write error has called Finish already.
HashingWriter::~HashingWriter() { (void)Finish(); }

void HashingWriter::Submit() {
  std::unique_lock<std::mutex> l(mu_);
  full_.push_back(std::move(current_));
  cv_.notify_all();
  cv_.wait(l, [&] { return !free_.empty(); });
  current_ = std::move(free_.back());
  free_.pop_back();
  current_.len = 0;
}

base::Error HashingWriter::Write(const char* data, size_t len) {
  while (len > 0) {
    size_t n = std::min(len, kBufferSize - current_.len);
    memcpy(current_.data.get() + current_.len, data, n);
    current_.len += n;
    data += n;
    len -= n;
    if (current_.len == kBufferSize) {
      Submit();
      std::lock_guard<std::mutex> l(mu_);
      if (err_) return err_;
    }
  }
  return nullptr;
}

base::Error HashingWriter::Finish() {
  if (finished_) return err_;
  finished_ = true;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (current_.len > 0) full_.push_back(std::move(current_));
    done_ = true;
    cv_.notify_all();
  }
  worker_.join();
  return err_;
}

void HashingWriter::Run() {
  for (;;) {
    Buffer b;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return !full_.empty() || done_; });
      if (full_.empty()) return;
      b = std::move(full_.front());
      full_.pop_front();
    }
    bool failed;
    {
      std::lock_guard<std::mutex> l(mu_);
      failed = err_ != nullptr;
    }
    if (!failed) {
      // Every byte taken is hashed; what reaches the disk is counted.
      hasher_->Update(b.data.get(), b.len);
      const char* p = b.data.get();
      size_t left = b.len;
      base::Error err;
      while (left > 0) {
        ssize_t n = ::pwrite(fd_, p, left, offset_ + written_);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = base::ErrnoError("write", name_, errno);
          break;
        }
        p += n;
        left -= static_cast<size_t>(n);
        written_ += n;
      }
#ifdef SYNC_FILE_RANGE_WRITE
      // Start writeback of each 64 MiB as it fills.
      if (written_ - synced_from_ >= (int64_t{64} << 20)) {
        (void)::sync_file_range(fd_, offset_ + synced_from_, written_ - synced_from_, SYNC_FILE_RANGE_WRITE);
        synced_from_ = written_;
      }
#endif
      if (err) {
        std::lock_guard<std::mutex> l(mu_);
        err_ = err;
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    b.len = 0;
    free_.push_back(std::move(b));
    cv_.notify_all();
  }
}

}  // namespace adapters
