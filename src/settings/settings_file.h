#pragma once

// The settings file as a whole, for a program that puts it in place (the
// guard on a rollout's behalf) rather than runs on it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kt {

// The settings file as it is, and whether it is root's alone: owner root,
// mode 0600, no ACL beyond it.
struct SettingsFile {
  std::optional<std::string> bytes;  // none: there is no such file
  bool root_only = false;
};

// Reads it without following a link, no more than kMaxSettingsSize.
tl::expected<SettingsFile, std::string> read_settings_file(const std::filesystem::path& path);

// Writes the settings as a whole, root's alone (0600), into a folder that
// no other account can change: reached through such folders alone, and
// itself writable by root alone. One that is missing is made root's, 0700.
tl::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

}  // namespace kt
