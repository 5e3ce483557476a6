#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "base/expected.h"
#include "base/fd.h"
#include "base/file_kind.h"
#include "base/sys_error.h"
#include "settings/json.h"
#include "text/text.h"

namespace kt {
namespace {

// A settings file is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxSettingsSize = 1 << 20;

// The document's members, in field order; the first four are required.
constexpr std::array<std::string_view, 6> kFieldNames = {
    "kta_uid",
    "kta_pwd",
    "ip_intercom",
    "password_intercom",
    "apartment_password",
    "pjsip_auth_password",
};
constexpr size_t kRequiredFields = 4;
constexpr std::string_view kConfigExpected = "struct Config";
// The fields whose values are written into the Asterisk files.
constexpr std::array<bool, kFieldNames.size()> kGoesToAsterisk = {true,  true, false,
                                                                  false, true, true};

using Slots = std::array<std::optional<std::string>, kFieldNames.size()>;

std::optional<size_t> field_index(std::string_view key) {
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == key) return i;
  }
  return std::nullopt;
}

// What a value must not hold: C interfaces read a NUL as its end, and
// Asterisk reads a line break as the end of the line, the rest as new lines
// of the file (a section of someone else's choosing, say).
std::optional<std::string> value_fault(size_t field, std::string_view value) {
  const std::string name = "`" + std::string(kFieldNames[field]) + "`";
  if (value.find('\0') != std::string_view::npos) {
    return "invalid value: " + name + " holds a NUL character (\\u0000), which would cut it short";
  }
  if (kGoesToAsterisk[field] && value.find_first_of("\r\n") != std::string_view::npos) {
    return "invalid value: " + name +
           " holds a line break (CR or LF), which would end its line in the Asterisk files";
  }
  return std::nullopt;
}

// A string value for `field`, checked.
json::Parsed<std::string> field_value(json::Reader& in, size_t field) {
  auto value = in.string_value();
  if (!value) return value;
  if (auto fault = value_fault(field, *value)) return in.fault(*fault);
  return value;
}

json::Parsed<Settings> from_slots(const json::Reader& in, Slots& slots) {
  for (size_t i = 0; i < kRequiredFields; ++i) {
    if (!slots[i]) return in.fault("missing field `" + std::string(kFieldNames[i]) + "`");
  }
  Settings s;
  s.config = Config{std::move(*slots[0]), std::move(*slots[1]), std::move(*slots[2]),
                    std::move(*slots[3])};
  if (slots[4]) s.writer.apartment_password = std::move(*slots[4]);
  if (slots[5]) s.writer.pjsip_auth_password = std::move(*slots[5]);
  return s;
}

json::Parsed<Settings> read_object(json::Reader& in) {
  in.advance();  // '{'
  Slots slots;
  if (in.close_if_empty('}')) return from_slots(in, slots);
  for (;;) {
    KT_TRY_ASSIGN(auto key, in.member_key());
    in.skip_white_space();
    if (auto field = field_index(key)) {
      if (slots[*field]) return in.fault("duplicate field `" + key + "`");
      KT_TRY_ASSIGN(auto value, field_value(in, *field));
      slots[*field] = std::move(value);
    } else {
      KT_TRY(in.skip_value());
    }
    KT_TRY_ASSIGN(auto closed, in.closes_after_element('}'));
    if (closed) return from_slots(in, slots);
  }
}

json::Parsed<Settings> read_array(json::Reader& in) {
  auto invalid_length = [&in](size_t found) {
    return in.fault("invalid length " + std::to_string(found) +
                    ", expected struct Config with 4 elements");
  };
  in.advance();  // '['
  Slots slots;
  if (in.close_if_empty(']')) return invalid_length(0);
  for (size_t i = 0; i < kRequiredFields; ++i) {
    if (i > 0) {
      KT_TRY_ASSIGN(auto closed, in.closes_after_element(']'));
      if (closed) return invalid_length(i);
    }
    KT_TRY_ASSIGN(auto value, field_value(in, i));
    slots[i] = std::move(value);
  }
  KT_TRY_ASSIGN(auto closed, in.closes_after_element(']'));
  if (!closed) return in.fault_here("trailing characters");  // a fifth element
  return from_slots(in, slots);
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

tl::expected<Settings, Stop> load_config(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO at the path must not hang the run in open() or read().
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    return tl::unexpected(Stop{"file kta_config.json not found", describe_errno(errno)});
  }
  auto failed = [](std::string cause) {
    return tl::unexpected(Stop{"failed to parse kta_config.json", std::move(cause)});
  };
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return failed(describe_errno(errno));
  if (S_ISDIR(st.st_mode)) return failed(describe_errno(EISDIR));
  if (!S_ISREG(st.st_mode))
    return failed(std::string("it is not a regular file but ") + file_kind(st.st_mode));
  // Three passwords are inside: a file that every local account can read
  // (or rewrite, to send the next run elsewhere) is not used as it is.
  if ((st.st_mode & S_IRWXO) != 0) {
    return tl::unexpected(
        Stop{"refusing kta_config.json", "others have access to " + path.string() + " (mode " +
                                             text::octal_mode(st.st_mode & 07777) +
                                             "), and it holds passwords; run chmod 600 " +
                                             path.string() + " and start again"});
  }
  auto bytes = read_all(file.get(), kMaxSettingsSize,
                        "the file is larger than " + text::size_text(kMaxSettingsSize) +
                            ", which no settings file is");
  if (!bytes) return failed(bytes.error());
  auto settings = parse_settings(*bytes);
  if (!settings) return failed(settings.error());
  return *settings;
}

}  // namespace kt
