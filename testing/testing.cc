/*
 * Test helpers: directory lookups where environment variables override build-time defaults, a
 * scoped environment override, running a callable on a sized-stack thread, and picking a loopback
 * port.
 */
#include "testing/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

namespace testing_support {
std::string BuildDir() {
  const char* d = std::getenv("OLVENRAY_BUILD_DIR");
  return d ? d : OLVENRAY_BUILD_DIR_DEFAULT;
}
std::string SourceDir() {
  const char* d = std::getenv("OLVENRAY_SOURCE_DIR");
  return d ? d : OLVENRAY_SOURCE_DIR_DEFAULT;
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // The old value is copied before setenv, since the pointer from getenv may not outlast the
  // change.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

void RunOnStack(size_t bytes, const std::function<void()>& body) {
  struct Call {
    const std::function<void()>* body;
    std::exception_ptr thrown;
  } call{&body, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // If the size is refused (for example, below the system minimum), pthread_create is skipped and
  // the throw below reports it.
  const int sized = pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  const int started = sized != 0 ? sized : pthread_create(&thread, &attr, [](void* arg) -> void* {
    auto* c = static_cast<Call*>(arg);
    try {
      (*c->body)();
    } catch (...) {
      // The exception is kept rather than let escape this thread, where it would end the process;
      // it is rethrown after the join.
      c->thrown = std::current_exception();
    }
    return nullptr;
  }, &call);
  pthread_attr_destroy(&attr);
  if (started != 0) throw std::runtime_error("no thread with a stack of " + std::to_string(bytes) + " bytes");
  pthread_join(thread, nullptr);
  if (call.thrown) std::rethrow_exception(call.thrown);
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port zero lets the kernel choose; getsockname reads back which.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // Any failure yields 0.
  return rc == 0 ? ntohs(a.sin_port) : 0;
}
}  // namespace testing_support
