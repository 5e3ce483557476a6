/*
 * Reads the settings file's bytes together with a verdict on its owner, mode and ACL, and writes a
 * whole replacement through a folder handle that was checked first. Neither direction parses the
 * bytes. Errors come back as text that names the path.
 */
#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/expected.h"
#include "base/fd.h"
#include "base/posix_acl.h"
#include "base/sys_error.h"
#include "base/trusted_path.h"
#include "base/whole_file.h"
#include "settings/settings.h"

namespace kt {

namespace fs = std::filesystem;

tl::expected<SettingsFile, std::string> read_settings_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file, or a missing folder on its way, is a result and not an error: `bytes` stays
    // unset and `root_only` false.
    if (errno == ENOENT) return SettingsFile{};
    return tl::unexpected(path.string() + ": " + describe_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return tl::unexpected(path.string() + ": " + describe_errno(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(path.string() + " is not a regular file");
  KT_TRY_ASSIGN(auto bytes, read_all(fd.get(), kMaxSettingsSize, path.string() + " is too large"));
  auto acl = access_acl(fd.get());
  // An ACL that cannot be read counts as not root's alone; modes such as 0640 or 04600 fail the
  // exact comparison.
  const bool root_only =
      trusted_account(st.st_uid) && (st.st_mode & 07777) == 0600 && acl && acl->empty();
  return SettingsFile{std::move(bytes), root_only};
}

tl::expected<void, std::string> write_settings_file(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return tl::unexpected(folder.string() + ": " + describe_errno(errno));
  auto dir = open_trusted(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return tl::unexpected("not written: " + dir.error().text);
  struct stat st {};
  // The mask 022 rejects write bits even for gid 0: 0755 passes, 0770 does not.
  if (::fstat(dir->get(), &st) != 0 || !trusted_account(st.st_uid) || (st.st_mode & 022) != 0) {
    return tl::unexpected("not written: " + folder.string() +
                          " is not root's alone, so another account could replace the file;"
                          " run chown root:root " +
                          folder.string() + " and chmod 700 " + folder.string());
  }
  return replace_whole_file(dir->get(), path.filename().string(), bytes, 0600, path.string());
}

}  // namespace kt
