/*
 * Places files that misbehave for a reader at a path, each replacing what was there, and runs a
 * read in its own thread, opening and closing the FIFO for writing until that read ends, so a
 * blocked reader never outlives the check.
 */
#include "testing/hostile_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {
// 2^30 bytes, 1 GiB.
constexpr off_t kHugeBytes = off_t{1} << 30;
constexpr auto kReadLimit = std::chrono::seconds(60);

void Check(bool ok, const std::string& what) {
  // errno is the value left by the call that failed.
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}
}  // namespace

const char* Name(HostileFile kind) {
  switch (kind) {
    case HostileFile::kFifo:
      return "FIFO";
    case HostileFile::kLink:
      return "symbolic link";
    case HostileFile::kHuge:
      return "huge sparse file";
  }
  return "?";
}

void PlaceHostileFile(HostileFile kind, const std::string& path, const std::string& good) {
  // Clears the path first so mkfifo and symlink don't fail on an existing file.
  std::filesystem::remove(path);
  switch (kind) {
    case HostileFile::kFifo:
      Check(::mkfifo(path.c_str(), 0600) == 0, "mkfifo " + path);
      return;
    case HostileFile::kLink: {
      const std::string target = path + ".linked";
      // The link points at a sibling file that holds the good content.
      std::ofstream(target, std::ios::binary | std::ios::trunc) << good;
      Check(::symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
      return;
    }
    case HostileFile::kHuge: {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
      // The good content stays at the start and truncate extends the file with a hole to 1 GiB;
      // truncate is skipped when chmod fails.
      Check(::chmod(path.c_str(), 0600) == 0 && ::truncate(path.c_str(), kHugeBytes) == 0, "truncate " + path);
      return;
    }
  }
}

bool EndsWithoutAWriter(const std::string& path, const std::function<void()>& read) {
  std::packaged_task<void()> task(read);
  std::future<void> done = task.get_future();
  std::thread reader(std::move(task));
  // ended records whether the read finished on its own within 60 seconds; the loop below only
  // unblocks it afterwards.
  const bool ended = done.wait_for(kReadLimit) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // A reader waiting in open counts as one, so this open succeeds and
    // lets it through; closing at once gives it the end of the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    done.wait_for(std::chrono::milliseconds(100));
  }
  reader.join();
  // get rethrows any exception the read threw.
  done.get();
  return ended;
}

}  // namespace testing_support
