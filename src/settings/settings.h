#pragma once

// The installation's settings: the settings file, read once per run.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/failure.h"

namespace kt {

inline constexpr const char* kSettingsPath = "/etc/kt-dahua-set/kta_config.json";
// A settings file is a few hundred bytes; anything near this is not one.
inline constexpr size_t kMaxSettingsSize = 1 << 20;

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
// opened ("file kta_config.json not found"), an account other than root could
// read, change or replace it ("refusing kta_config.json", see
// settings_access_fault), it cannot be read, or it is not a valid settings
// document ("failed to parse kta_config.json").
tl::expected<Settings, Stop> load_config(const std::filesystem::path& path = kSettingsPath);

// What load_config would stop with before reading the document, by the
// run's rules, or nothing when the file may be read:
//   - "file kta_config.json not found": a name on the way is missing or
//     cannot be opened (the cause is the system error);
//   - "failed to parse kta_config.json": it is a folder, a FIFO or anything
//     but a regular file;
//   - "refusing kta_config.json": an account other than root can read,
//     write or replace it: it belongs to another account; others have any
//     access (o=rwx); a group other than root's (gid 0) has any access; its
//     ACL names a user or a group; or a folder on its way (from "/", links
//     followed only when root owns them) belongs to another account or
//     another account may write it (a group other than root's, others, a
//     named ACL entry), a sticky folder such as /tmp excepted where the
//     name in it is root's. The cause says which, and how to mend it.
// "Root" is uid 0, and also the account the process runs as. So a file that
// gives nothing here is root's (or the running account's), a regular file
// with no o bits, no named ACL entry and g bits only for gid 0; whether it is
// exactly root's 0600 is the caller's to see (fstat).
std::optional<Stop> settings_access_fault(const std::filesystem::path& path = kSettingsPath);

// Parses a settings document: an object with the members named like the
// fields above (in any order; unknown members are skipped), or an array of
// the four Config strings in field order. The error is the fault's
// description with its position.
tl::expected<Settings, std::string> parse_settings(std::string_view document);

}  // namespace kt
