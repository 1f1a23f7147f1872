#pragma once
// What anyone in the user's account can put where a program expects one of
// its own small files, for the tests of the readers of such files.
#include <functional>
#include <string>

namespace testing_support {

enum class HostileFile {
  kFifo,  // a FIFO that no one writes to
  kLink,  // a symbolic link to a good copy beside it
  kHuge,  // the good content, then zeros up to 1 GiB: sparse, no disk used
};
inline constexpr HostileFile kHostileFiles[] = {HostileFile::kFifo, HostileFile::kLink, HostileFile::kHuge};
const char* Name(HostileFile kind);

// Puts the hostile kind at path (replacing what is there); good is what a
// real file there would hold.
void PlaceHostileFile(HostileFile kind, const std::string& path, const std::string& good);

// Runs read, whose file may be the FIFO at path. A read still waiting on it
// after a generous limit is let go (the FIFO opened for writing and closed
// again), so a reader that waits fails its test instead of hanging it:
// returns whether read ended by itself.
bool EndsWithoutAWriter(const std::string& path, const std::function<void()>& read);

}  // namespace testing_support
