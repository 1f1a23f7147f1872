#pragma once
// A keychain in memory for tests: items in a map, and answers of the next
// calls scripted per operation (a locked keychain, a denied prompt, ...).
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/keychain/keychain.h"

namespace keychain {

class MemoryStore : public Store {
 public:
  enum class Op { kUpdate, kAdd, kCopy, kDelete };

  Status Update(const Query& query, std::string_view value) override;
  Status Add(const Query& query, std::string_view value) override;
  Status Copy(const Query& query, std::optional<std::string>& value) override;
  Status Delete(const Query& query) override;

  // The call of `op` after `after` more ordinary ones answers `status` and
  // changes nothing. kSuccess scripted for kCopy answers success without
  // data.
  void FailNext(Op op, Status status, size_t after = 0);
  // Direct access to the items, outside the scripted answers.
  void Put(const Query& query, std::string value);
  std::optional<std::string> Get(const Query& query) const;
  size_t Size() const;
  // The operations called so far, in order.
  std::vector<Op> Calls() const;

 private:
  using Key = std::pair<std::string, std::string>;
  std::optional<Status> Scripted(Op op);

  mutable std::mutex mu_;
  std::map<Key, std::string> items_;
  std::map<Op, std::deque<std::optional<Status>>> scripted_;  // nothing: an ordinary call
  std::vector<Op> calls_;
};

}  // namespace keychain
