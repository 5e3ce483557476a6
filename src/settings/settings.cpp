#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "base/accounts.h"
#include "base/expected.h"
#include "base/fd.h"
#include "base/file_kind.h"
#include "base/posix_acl.h"
#include "base/sys_error.h"
#include "base/trusted_path.h"
#include "settings/json.h"
#include "text/text.h"

namespace kt {
namespace {

// One member of the settings document and where its value goes.
struct Field {
  std::string_view name;
  // Required; the array form fills these by position, in this order.
  bool of_config;
  // Written into the Asterisk files, whose lines it must not break.
  bool goes_to_asterisk;
  std::string& (*slot)(Settings&);
};

// The document's members, in field order: Config's four, then the writer's.
constexpr std::array<Field, 6> kFields = {{
    {"kta_uid", true, true, [](Settings& s) -> std::string& { return s.config.kta_uid; }},
    {"kta_pwd", true, true, [](Settings& s) -> std::string& { return s.config.kta_pwd; }},
    {"ip_intercom", true, false, [](Settings& s) -> std::string& { return s.config.ip_intercom; }},
    {"password_intercom", true, false,
     [](Settings& s) -> std::string& { return s.config.password_intercom; }},
    {"apartment_password", false, true,
     [](Settings& s) -> std::string& { return s.writer.apartment_password; }},
    {"pjsip_auth_password", false, true,
     [](Settings& s) -> std::string& { return s.writer.pjsip_auth_password; }},
}};
constexpr size_t kConfigFields = 4;
constexpr std::string_view kConfigExpected = "struct Config";

// The settings as they are read, and which members were given.
struct Reading {
  Settings settings;  // the writer's defaults until the document gives others
  std::array<bool, kFields.size()> given{};
};

tl::unexpected<Stop> failed_to_parse(std::string cause) {
  return tl::unexpected(Stop{"failed to parse kta_config.json", std::move(cause)});
}

const Field* field_named(std::string_view key) {
  for (const Field& field : kFields) {
    if (field.name == key) return &field;
  }
  return nullptr;
}

// What a value must not hold: C interfaces read a NUL as its end, and
// Asterisk reads a line break as the end of the line, the rest as new lines
// of the file (a section of someone else's choosing, say).
std::optional<std::string> value_fault(const Field& field, std::string_view value) {
  const std::string name = "`" + std::string(field.name) + "`";
  if (value.find('\0') != std::string_view::npos) {
    return "invalid value: " + name + " holds a NUL character (\\u0000), which would cut it short";
  }
  if (field.goes_to_asterisk && value.find_first_of("\r\n") != std::string_view::npos) {
    return "invalid value: " + name +
           " holds a line break (CR or LF), which would end its line in the Asterisk files";
  }
  return std::nullopt;
}

// Reads a string value into `field`'s place, checked.
json::Parsed<void> read_field(json::Reader& in, const Field& field, Reading& reading) {
  KT_TRY_ASSIGN(auto value, in.string_value());
  if (auto fault = value_fault(field, value)) return in.fault(*fault);
  field.slot(reading.settings) = std::move(value);
  reading.given[static_cast<size_t>(&field - kFields.data())] = true;
  return {};
}

json::Parsed<Settings> finished(const json::Reader& in, Reading& reading) {
  for (size_t i = 0; i < kConfigFields; ++i) {
    if (!reading.given[i]) return in.fault("missing field `" + std::string(kFields[i].name) + "`");
  }
  return std::move(reading.settings);
}

json::Parsed<Settings> read_object(json::Reader& in) {
  in.advance();  // '{'
  Reading reading;
  if (in.close_if_empty('}')) return finished(in, reading);
  for (;;) {
    KT_TRY_ASSIGN(auto key, in.member_key());
    in.skip_white_space();
    if (const Field* field = field_named(key)) {
      if (reading.given[static_cast<size_t>(field - kFields.data())])
        return in.fault("duplicate field `" + key + "`");
      KT_TRY(read_field(in, *field, reading));
    } else {
      KT_TRY(in.skip_value());
    }
    KT_TRY_ASSIGN(auto closed, in.closes_after_element('}'));
    if (closed) return finished(in, reading);
  }
}

json::Parsed<Settings> read_array(json::Reader& in) {
  auto invalid_length = [&in](size_t found) {
    return in.fault("invalid length " + std::to_string(found) +
                    ", expected struct Config with 4 elements");
  };
  in.advance();  // '['
  Reading reading;
  if (in.close_if_empty(']')) return invalid_length(0);
  for (size_t i = 0; i < kConfigFields; ++i) {
    if (i > 0) {
      KT_TRY_ASSIGN(auto closed, in.closes_after_element(']'));
      if (closed) return invalid_length(i);
    }
    KT_TRY(read_field(in, kFields[i], reading));
  }
  KT_TRY_ASSIGN(auto closed, in.closes_after_element(']'));
  if (!closed) return in.fault_here("trailing characters");  // a fifth element
  return finished(in, reading);
}

}  // namespace

tl::expected<Settings, std::string> parse_settings(std::string_view document) {
  json::Reader in(document);
  KT_TRY_ASSIGN(auto opener, in.open_document(kConfigExpected));
  auto settings = opener == '{' ? read_object(in) : read_array(in);
  if (!settings) return settings;
  KT_TRY(in.close_document());
  return settings;
}

namespace {

Stop refusal(std::string cause) { return Stop{"refusing kta_config.json", std::move(cause)}; }

// A folder on the file's way that another account could change.
Stop refusal_of_way(const std::filesystem::path& path, const PathFault& fault) {
  const bool own_folder = fault.where == path.parent_path().string();
  std::string fix;
  switch (fault.kind) {
    case PathFault::Kind::foreign_owner:
      fix = own_folder ? "chown root:root " + fault.where + ", then chmod 700 " + fault.where + ","
                       : "chown root " + fault.where + ", then chmod go-w " + fault.where + ",";
      break;
    case PathFault::Kind::sticky_entry:
    case PathFault::Kind::foreign_link:
      fix = "chown -h root:root " + fault.where;
      break;
    default:  // a folder that a group, every account or an ACL entry lets write
      fix = (own_folder ? "chmod 700 " : "chmod go-w ") + fault.where;
      break;
  }
  return refusal(fault.text + ", so another account could put another file in place of " +
                 path.string() + ", which holds passwords; run " + fix + " and start again");
}

// What group members may do with the file, by its g bits.
std::string group_access(mode_t mode) {
  const bool read = (mode & S_IRGRP) != 0;
  const bool write = (mode & S_IWGRP) != 0;
  if (read && write) return "may read and write";
  if (read) return "may read";
  if (write) return "may write";
  return "has access to";
}

// Three passwords are inside: a file that another account can read (or
// rewrite, to send the next run elsewhere) is not used as it is.
std::optional<Stop> access_fault(const std::filesystem::path& path, int fd, const struct stat& st) {
  const std::string name = path.string();
  const std::string mode = text::octal_mode(st.st_mode & 07777);
  if (!trusted_account(st.st_uid)) {
    return refusal(name + " belongs to " + account_name(st.st_uid) +
                   ", and it holds passwords; run chown root:root " + name + " and start again");
  }
  if ((st.st_mode & S_IRWXO) != 0) {
    return refusal("others have access to " + name + " (mode " + mode +
                   "), and it holds passwords; run chmod 600 " + name + " and start again");
  }
  auto acl = access_acl(fd);
  if (!acl) {
    return refusal("cannot read the ACL of " + name + ", which holds passwords: " + acl.error());
  }
  if (auto entry = first_named_entry(*acl)) {
    return refusal(name + " has an ACL entry for " + acl_entry_subject(*entry) +
                   ", and it holds passwords; run setfacl -b " + name + " and start again");
  }
  if ((st.st_mode & S_IRWXG) != 0 && st.st_gid != 0) {
    return refusal("group " + group_name(st.st_gid) + " " + group_access(st.st_mode) + " " + name +
                   " (mode " + mode + "), and it holds passwords; run chmod 600 " + name +
                   " and start again");
  }
  return std::nullopt;
}

// The settings file, open, once the run's rules allow it to be read.
tl::expected<Fd, Stop> open_settings(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO at the path must not hang the run in open() or read().
  auto opened = open_trusted(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!opened) {
    if (opened.error().kind == PathFault::Kind::system) {
      return tl::unexpected(
          Stop{"file kta_config.json not found", describe_errno(opened.error().error)});
    }
    return tl::unexpected(refusal_of_way(path, opened.error()));
  }
  Fd file = std::move(*opened);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return failed_to_parse(describe_errno(errno));
  if (S_ISDIR(st.st_mode)) return failed_to_parse(describe_errno(EISDIR));
  if (!S_ISREG(st.st_mode))
    return failed_to_parse(std::string("it is not a regular file but ") + file_kind(st.st_mode));
  if (auto fault = access_fault(path, file.get(), st)) return tl::unexpected(std::move(*fault));
  return file;
}

}  // namespace

std::optional<Stop> settings_access_fault(const std::filesystem::path& path) {
  auto file = open_settings(path);
  if (!file) return std::move(file).error();
  return std::nullopt;
}

tl::expected<Settings, Stop> load_config(const std::filesystem::path& path) {
  KT_TRY_ASSIGN(Fd file, open_settings(path));
  auto bytes = read_all(file.get(), kMaxSettingsSize,
                        "the file is larger than " + text::size_text(kMaxSettingsSize) +
                            ", which no settings file is");
  if (!bytes) return failed_to_parse(bytes.error());
  auto settings = parse_settings(*bytes);
  if (!settings) return failed_to_parse(settings.error());
  return *settings;
}

}  // namespace kt
