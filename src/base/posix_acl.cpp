/*
 * Reads the access ACL of an open file in two steps: access_acl fetches the attribute's bytes, and
 * parse_posix_acl checks their form and decodes them. A missing ACL gives an empty list and not an
 * error, so a caller can tell it from one that could not be read. The two functions at the end
 * pick out a named entry and put it into words.
 */
#include "base/posix_acl.h"

#include <sys/xattr.h>

#include <cerrno>

#include "base/accounts.h"
#include "base/sys_error.h"

namespace kt {
namespace {

constexpr const char* kAccessAclName = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;
// The kernel keeps far fewer entries in an attribute than this allows.
constexpr size_t kMaxAclBytes = kHeaderSize + kEntrySize * 8192;

// Goes from the highest byte down: 21 00 with width 2 gives 0x00, then 0x21, so 33. The cast keeps
// bytes from 0x80 up from being sign-extended. The caller must have checked that at + width lies
// within the bytes.
uint32_t little_endian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

tl::expected<std::vector<AclEntry>, std::string> parse_posix_acl(std::string_view bytes) {
  // Comes before any read, so that none below runs past the end. 44 bytes are a header and five
  // entries; 11 leave 7 over and are refused; 4 are a valid, empty list.
  if (bytes.size() < kHeaderSize || (bytes.size() - kHeaderSize) % kEntrySize != 0)
    return tl::unexpected("an ACL of " + std::to_string(bytes.size()) + " bytes, not 4 + 8n");
  const uint32_t version = little_endian(bytes, 0, 4);
  if (version != kAclVersion)
    return tl::unexpected("an ACL of version " + std::to_string(version) + ", not 2");
  std::vector<AclEntry> entries;
  for (size_t at = kHeaderSize; at < bytes.size(); at += kEntrySize) {
    AclEntry entry;
    entry.tag = static_cast<uint16_t>(little_endian(bytes, at, 2));
    entry.perm = static_cast<uint16_t>(little_endian(bytes, at + 2, 2));
    entry.id = little_endian(bytes, at + 4, 4);
    switch (entry.tag) {
      case AclEntry::kUserObj:
      case AclEntry::kUser:
      case AclEntry::kGroupObj:
      case AclEntry::kGroup:
      case AclEntry::kMask:
      case AclEntry::kOther:
        break;
      default:
        return tl::unexpected("an ACL entry of unknown tag " + std::to_string(entry.tag));
    }
    entries.push_back(entry);
  }
  return entries;
}

tl::expected<std::vector<AclEntry>, std::string> access_acl(int fd) {
  // Asking for the size first would race with a change; a buffer that is too
  // small (ERANGE) is grown instead.
  std::string bytes(kHeaderSize + kEntrySize * 32, '\0');
  // The buffer grows from 260 bytes to 1040, 4160, 16640 and 66560; the last is past kMaxAclBytes
  // (65540), so an ERANGE there is returned as an error.
  for (;;) {
    const ssize_t n = ::fgetxattr(fd, kAccessAclName, bytes.data(), bytes.size());
    if (n >= 0) {
      // Cuts off the unused zeros, which would otherwise be parsed as entries of tag 0 and
      // refused.
      bytes.resize(static_cast<size_t>(n));
      return parse_posix_acl(bytes);
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::vector<AclEntry>{};
    if (errno != ERANGE || bytes.size() >= kMaxAclBytes)
      return tl::unexpected(describe_errno(errno));
    bytes.resize(bytes.size() * 4);
  }
}

std::optional<AclEntry> first_named_entry(const std::vector<AclEntry>& entries) {
  for (const AclEntry& entry : entries) {
    if (entry.named()) return entry;
  }
  return std::nullopt;
}

std::string acl_entry_subject(const AclEntry& entry) {
  if (entry.tag == AclEntry::kUser) return "user " + account_name(static_cast<uid_t>(entry.id));
  if (entry.tag == AclEntry::kGroup) return "group " + group_name(static_cast<gid_t>(entry.id));
  if (entry.tag == AclEntry::kUserObj) return "the owner";
  if (entry.tag == AclEntry::kGroupObj) return "the owning group";
  if (entry.tag == AclEntry::kMask) return "the mask";
  return "others";
}

}  // namespace kt
