#pragma once

// Whole-file operations for a root process writing PBX configuration.

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kt {

// Writes `bytes` to `path` in a directory we do not control, readable by its
// owner only (it holds passwords). An existing file is never written in
// place but removed, and a new one created exclusively; a symbolic link,
// anything but a regular file, or a file with other hard links is refused.
tl::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                   std::string_view bytes);

// Replaces `path` atomically: a temporary file beside it is written, flushed
// to disk and renamed over it, so the old file stays whole until the new one
// is complete. A symbolic link at `path` is followed and stays. An existing
// file keeps its owner, group and mode; a new one gets mode 0640 and the
// group of its directory.
tl::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                             std::string_view bytes);

tl::expected<void, std::string> remove_file(const std::filesystem::path& path);

// Whether two paths name the same entry of the same directory.
bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kt
