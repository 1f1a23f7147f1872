#pragma once
// Generic-password items as the Keychain keeps them, keyed by a service and
// an account. Every operation answers with the Keychain's status code, so
// callers map failures the way they would on a Mac. Item values are secrets:
// no backend logs or prints them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace keychain {

using Status = int32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kParam = -50;
inline constexpr Status kUserCanceled = -128;
inline constexpr Status kAuthFailed = -25293;
inline constexpr Status kNotAvailable = -25291;  // no keychain to talk to
inline constexpr Status kDuplicateItem = -25299;
inline constexpr Status kItemNotFound = -25300;
inline constexpr Status kNoDefaultKeychain = -25307;
inline constexpr Status kInteractionNotAllowed = -25308;
inline constexpr Status kInternalComponent = -2070;

// The identity of one item.
struct Query {
  std::string service;
  std::string account;
};

class Store {
 public:
  virtual ~Store() = default;
  // Replaces the value of an existing item (kItemNotFound when there is none).
  virtual Status Update(const Query& query, std::string_view value) = 0;
  // Creates the item (kDuplicateItem when it exists). Items are readable
  // only while the keychain is unlocked, on this machine.
  virtual Status Add(const Query& query, std::string_view value) = 0;
  // The value of the item. A keychain may answer kSuccess without data,
  // which leaves `value` empty.
  virtual Status Copy(const Query& query, std::optional<std::string>& value) = 0;
  // Deletes the item (kItemNotFound when there is none).
  virtual Status Delete(const Query& query) = 0;
};

// Writes the value into the item, creating the item when there is none:
// an update first, an add only when the update found nothing. Answers the
// last call's status.
Status Save(Store& store, const Query& query, std::string_view value);

// The user's keychain: the Secret Service of the session bus (libsecret),
// found as SessionBusAddress finds it (session_bus.h); without a bus every
// operation answers kNotAvailable. One per process; safe to call from any
// thread.
std::shared_ptr<Store> UserKeychain();

}  // namespace keychain
