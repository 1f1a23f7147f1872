#pragma once
// Two small helpers the setup app's flows share: the one textual form of a
// SHA-256 digest, and the removal of a temporary item whose failure must not
// hide the outcome the caller reports.
#include <string>
#include <string_view>

namespace setupapp {

// Each byte of the digest as two lowercase hexadecimal digits, joined.
std::string sha256HexString(std::string_view digest);

// Deletes the file, or the directory with everything in it, at path; a link
// is removed, never followed. Any failure (nothing there included) is
// ignored.
void removeTemporaryItem(const std::string& path) noexcept;

}  // namespace setupapp
