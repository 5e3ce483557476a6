#pragma once

#include <filesystem>
#include <tl/expected.hpp>

#include "common/failure.h"
#include "main/json_reader.h"

namespace kt {

inline constexpr const char* kSettingsPath = "/etc/kt-dahua-set/kta_config.json";

// Reads the settings file. Any failure is a fatal stop: the file cannot be
// opened, cannot be read, or is not a valid settings document.
tl::expected<Settings, Stop> load_config(const std::filesystem::path& path = kSettingsPath);

}  // namespace kt
