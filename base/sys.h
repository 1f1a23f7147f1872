#pragma once
// The few system calls whose best form differs by platform, each behind one
// small function. The Linux forms are in sys_linux.cc, the plain POSIX forms
// (macOS, and Linux with OLVENRAY_POSIX_FORMS) in sys_posix.cc; the build
// picks one. Where macOS has a form of its own, the function has files of
// its own (spawn_descriptors_*.cc, spawn_signals_*.cc, environment_*.cc).
// Failures leave errno set.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <set>
#include <string>

#include "base/fd.h"

namespace base::sys {

// The process's environment as a list of "NAME=value" texts. macOS gives
// shared libraries and bundles no `environ` of their own to read; they ask
// the system for it.
char** Environment();

// A pipe whose ends close on exec (and never block, when asked). False on
// failure, with both ends untouched.
bool Pipe(UniqueFd* read_end, UniqueFd* write_end, bool nonblocking = false);

// socket(2) with the descriptor closing on exec; invalid on failure.
UniqueFd Socket(int domain, int type, int protocol);

// A descriptor that becomes readable when the child ends, where the system
// offers one; invalid otherwise (callers then poll waitpid on a short tick).
UniqueFd ProcessExitFd(pid_t pid);

// Held from the spawn's list of descriptors to the spawn itself. Where a
// descriptor gets its close-on-exec flag only after it is made, making one
// waits while a fence stands, so no child inherits one caught between the
// two steps; where both are one step it holds nothing.
class SpawnFence {
 public:
  SpawnFence();
  ~SpawnFence();
  SpawnFence(const SpawnFence&) = delete;
  SpawnFence& operator=(const SpawnFence&) = delete;
};

// Has the spawned child close every descriptor but `kept`, the child's
// descriptors that the actions dup2 to, also those opened elsewhere without
// close-on-exec. The actions' other sources are above every kept one.
// Returns the flags this needs in the spawn's attributes, to be or-ed in.
short CloseOthersInChild(posix_spawn_file_actions_t* actions, const std::set<int>& kept);

// Every signal whose action a spawned child can be given, for its
// attributes' default set: glibc's sigfillset leaves out the two signals it
// keeps for itself, which its posix_spawn would then leave ignored.
void EverySignal(sigset_t* set);

// A descriptor that becomes readable once Wake is called and stays so.
// Wake is safe from any thread, also after the owner stopped polling.
class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  // -1 when none could be made.
  int fd() const { return read_.get(); }
  void Wake() const;

 private:
  UniqueFd read_, write_;  // one descriptor in read_ where the system has eventfd
};

// Files written unnamed and linked under a name only once whole, so a
// writer cut short leaves nothing behind. Where the platform or the file
// system has none, OpenUnnamedFile fails with EOPNOTSUPP.
bool UnnamedFilesSupported();
UniqueFd OpenUnnamedFile(const std::string& dir, mode_t mode);
// Gives the unnamed file its name; fails with EEXIST when the name is taken.
bool LinkUnnamedFile(int fd, const std::string& name);

// Starts writing [offset, offset+len) of the file out to its disk without
// waiting for it, so that a later flush of a large file has little left to
// do. Advisory: nothing where the platform has no such call.
void StartWriteback(int fd, off_t offset, off_t len);

// A TCP connection that acknowledges what it receives at once, until it
// next sends. A server that writes an answer in pieces without TCP_NODELAY
// holds each piece after the first until the one before is acknowledged;
// on a kept connection the receiver delays that acknowledgement (some
// 40 ms), taking the connection for a request-and-answer exchange. Where
// the platform has no such switch, AckAtOnceSupported is false and AckAtOnce
// fails with EOPNOTSUPP.
bool AckAtOnceSupported();
bool AckAtOnce(int fd);

// For a long-lived process with few threads (the background service): the
// allocator keeps one heap for all threads instead of one per thread, each
// of which would hold partly used pages of its own. Where the allocator has
// no such setting, nothing changes.
void ShareOneHeap();
// Gives the allocator's free pages back to the system, also those between
// blocks still in use; nothing where the allocator cannot.
void ReturnFreeMemory();

}  // namespace base::sys
