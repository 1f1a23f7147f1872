/*
 * Writes the value by updating the existing item and falls back to an add only when the update
 * answers kItemNotFound.
 */
#include "platform/keychain/keychain.h"

namespace keychain {

Status Save(Store& store, const Query& query, std::string_view value) {
  const Status status = store.Update(query, value);
  if (status != kItemNotFound) return status;
  return store.Add(query, value);
}

}  // namespace keychain
