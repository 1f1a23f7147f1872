#pragma once
// SHA-256, Ed25519 and base64 through OpenSSL's libcrypto (crypto.cc); random
// bytes, UUIDs and hex text from the system's random source (random.cc).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A digest engine that cannot be set up (out of memory, no provider) yields
// an empty digest, which matches none: every check against it fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t len);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  std::string HexDigest();  // 64 lowercase hex digits ("" on failure); ends the hash
  std::string Digest();     // the 32 bytes ("" on failure); ends the hash

 private:
  void* ctx_;
};

std::string Sha256Hex(std::string_view data);
// The 32 bytes of the digest ("" when no digest engine could be set up).
std::string Sha256Digest(std::string_view data);
std::string HexEncode(std::string_view bytes);
// Standard base64 with padding (RFC 4648); nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);
// Verifies an Ed25519 signature with a 32-byte raw public key.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);
Result<std::string> RandomBytes(size_t n);
// A new random (version 4) UUID in its canonical text form (8-4-4-4-12
// hexadecimal digits), lower or upper case.
Result<std::string> NewUUID(bool upper = false);
// Which letters a UUID text may have for its hexadecimal digits.
enum class UUIDCase { kAny, kUpper };
// True when text is a UUID in that form, of any version: hyphens exactly
// where 8-4-4-4-12 puts them and hexadecimal digits everywhere else.
bool IsUUID(std::string_view text, UUIDCase letters = UUIDCase::kAny);
// True when s is exactly n lowercase hex digits.
bool IsLowerHex(std::string_view s, size_t n);

}  // namespace base
