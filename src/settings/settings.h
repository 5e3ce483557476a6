#pragma once

// The installation's settings: the settings file, read once per run.

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/failure.h"

namespace kt {

inline constexpr const char* kSettingsPath = "/etc/kt-dahua-set/kta_config.json";

// What the run needs from the settings file. Values are kept exactly as
// written: nothing is trimmed, checked or converted.
struct Config {
  std::string kta_uid;            // user name of the cloud SIP account
  std::string kta_pwd;            // its password
  std::string ip_intercom;        // door station address (host or host:port)
  std::string password_intercom;  // door station "admin" password

  bool operator==(const Config&) const = default;
};

// The two passwords the Asterisk writer needs besides Config. They may be set
// in the settings file; the defaults are the values installations have used.
struct WriterSettings {
  std::string apartment_password = "480917";       // every apartment section
  std::string pjsip_auth_password = "morel_vick";  // both auth sections of pjsip.conf

  bool operator==(const WriterSettings&) const = default;
};

// Everything the settings file holds.
struct Settings {
  Config config;
  WriterSettings writer;

  bool operator==(const Settings&) const = default;
};

// Reads the settings file. Any failure is a fatal stop: the file cannot be
// opened, cannot be read, or is not a valid settings document.
tl::expected<Settings, Stop> load_config(const std::filesystem::path& path = kSettingsPath);

// Parses a settings document: an object with the members named like the
// fields above (in any order; unknown members are skipped), or an array of
// the four Config strings in field order. The error is the fault's
// description with its position.
tl::expected<Settings, std::string> parse_settings(std::string_view document);

}  // namespace kt
