/*
 * Keeps items in a map keyed by (service, account) under one mutex. Each Store operation takes the
 * lock, logs itself, and takes a queued scripted answer if there is one; otherwise it works on the
 * map. FailNext queues placeholders and then a status, so ordinary calls pass through until the
 * scripted one. Put, Get and Size work on the map directly, outside the script, and none of them
 * is logged.
 */
#include "platform/keychain/memory_store.h"

namespace keychain {

// Callers must hold mu_. Every call is logged, scripted or not. The front entry is popped whether
// it is a placeholder or a status, so each placeholder lets exactly one ordinary call through.
std::optional<Status> MemoryStore::Scripted(Op op) {
  calls_.push_back(op);
  auto it = scripted_.find(op);
  if (it == scripted_.end() || it->second.empty()) return std::nullopt;
  std::optional<Status> s = it->second.front();
  it->second.pop_front();
  return s;
}

Status MemoryStore::Update(const Query& query, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto s = Scripted(Op::kUpdate)) return *s;
  auto it = items_.find({query.service, query.account});
  if (it == items_.end()) return kItemNotFound;
  it->second = std::string(value);
  return kSuccess;
}

Status MemoryStore::Add(const Query& query, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto s = Scripted(Op::kAdd)) return *s;
  // emplace leaves an existing value untouched and reports false, which becomes kDuplicateItem.
  if (!items_.emplace(Key{query.service, query.account}, std::string(value)).second) return kDuplicateItem;
  return kSuccess;
}

Status MemoryStore::Copy(const Query& query, std::optional<std::string>& value) {
  std::lock_guard<std::mutex> lock(mu_);
  // The value is cleared before the scripted check, so a scripted kSuccess answers success with no
  // value.
  value.reset();
  if (auto s = Scripted(Op::kCopy)) return *s;
  auto it = items_.find({query.service, query.account});
  if (it == items_.end()) return kItemNotFound;
  value = it->second;
  return kSuccess;
}

Status MemoryStore::Delete(const Query& query) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto s = Scripted(Op::kDelete)) return *s;
  return items_.erase({query.service, query.account}) ? kSuccess : kItemNotFound;
}

void MemoryStore::FailNext(Op op, Status status, size_t after) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& queue = scripted_[op];
  // Example: after=2 queues [none, none, status], so the third call of `op` answers `status`.
  queue.insert(queue.end(), after, std::nullopt);
  queue.push_back(status);
}

void MemoryStore::Put(const Query& query, std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  items_[{query.service, query.account}] = std::move(value);
}

std::optional<std::string> MemoryStore::Get(const Query& query) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find({query.service, query.account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

size_t MemoryStore::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

std::vector<MemoryStore::Op> MemoryStore::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

}  // namespace keychain
