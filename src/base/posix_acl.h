#pragma once

// A file's POSIX access ACL, read from its extended attribute
// (system.posix_acl_access) and parsed here, without libacl: the kernel's
// form is a little-endian version (2), then entries of a 16-bit tag, 16-bit
// permissions and a 32-bit uid or gid.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace kt {

struct AclEntry {
  enum Tag : uint16_t {
    kUserObj = 0x01,   // the owner (the mode's u bits)
    kUser = 0x02,      // a named user: `id` is its uid
    kGroupObj = 0x04,  // the owning group
    kGroup = 0x08,     // a named group: `id` is its gid
    kMask = 0x10,      // the most any group-class entry grants (the mode's g bits)
    kOther = 0x20,     // everyone else (the mode's o bits)
  };
  static constexpr uint16_t kRead = 4, kWrite = 2, kExecute = 1;

  uint16_t tag = 0;
  uint16_t perm = 0;
  uint32_t id = 0;  // for kUser and kGroup; undefined for the others

  bool named() const { return tag == kUser || tag == kGroup; }
  bool operator==(const AclEntry&) const = default;
};

// The entries of an attribute's bytes, or what is wrong with them.
tl::expected<std::vector<AclEntry>, std::string> parse_posix_acl(std::string_view bytes);

// The access ACL of an open file (not an O_PATH descriptor): its entries,
// none when it has no ACL beyond its mode (or its file system keeps none);
// the error is the system error's description or the parse fault.
tl::expected<std::vector<AclEntry>, std::string> access_acl(int fd);

// The first entry for a named user or group, if any.
std::optional<AclEntry> first_named_entry(const std::vector<AclEntry>& entries);

// "user www-data", "group adm": whom a named entry is for, for messages.
std::string acl_entry_subject(const AclEntry& entry);

}  // namespace kt
