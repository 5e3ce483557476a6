#include "asterisk/file_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "asterisk/file_ops.h"
#include "asterisk/files.h"
#include "base/fd.h"
#include "base/signals.h"
#include "base/sys_error.h"
#include "base/whole_file.h"
#include "text/text.h"

namespace kt {

namespace fs = std::filesystem;

tl::expected<FileSet, Failure> read_installed_set(const fs::path& asterisk_dir) {
  auto folder = open_folder(asterisk_dir);
  if (!folder) {
    return tl::unexpected(Failure{"cannot read " + asterisk_dir.string() + ": " + folder.error()});
  }
  FileSet set;
  for (const AsteriskFile& file : kAsteriskFiles) {
    const std::string name(file.name);
    const std::string shown = (asterisk_dir / name).string();
    auto target = find_target(folder->get(), name, Secrecy::plain, shown);
    if (!target) return tl::unexpected(Failure{"cannot read " + shown + ": " + target.error()});
    if (!target->old.valid()) {
      set.files[name] = std::nullopt;
      continue;
    }
    auto bytes = read_all(target->old.get(), kMaxAsteriskFileSize,
                          "it is larger than " + text::size_text(kMaxAsteriskFileSize));
    if (!bytes) return tl::unexpected(Failure{"cannot read " + shown + ": " + bytes.error()});
    set.files[name] = std::move(*bytes);
  }
  return set;
}

tl::expected<void, Failure> put_back_set(const fs::path& asterisk_dir, const FileSet& set) {
  auto folder = open_folder(asterisk_dir);
  if (!folder) {
    return tl::unexpected(
        Failure{"cannot put back " + asterisk_dir.string() + ": " + folder.error()});
  }
  struct Step {
    std::string name;
    std::string shown;
    const std::string* bytes = nullptr;  // none: the file goes
    InstallTarget target;
    bool present = false;  // for a file that goes: whether there is one
  };
  std::vector<Step> steps;
  // Whatever would be refused is refused before anything is written.
  for (const AsteriskFile& file : kAsteriskFiles) {
    Step step;
    step.name = std::string(file.name);
    step.shown = (asterisk_dir / step.name).string();
    auto kept = set.files.find(step.name);
    if (kept != set.files.end() && kept->second) {
      step.bytes = &*kept->second;
      auto target = find_target(folder->get(), step.name, file.secrecy, step.shown);
      if (!target) {
        return tl::unexpected(Failure{"cannot put back " + step.shown + ": " + target.error()});
      }
      step.target = std::move(*target);
    } else {
      auto present = removable_file_at(folder->get(), step.name);
      if (!present) {
        return tl::unexpected(Failure{"cannot remove " + step.shown + ": " + present.error()});
      }
      step.present = *present;
    }
    steps.push_back(std::move(step));
  }
  const HeldSignals held;
  for (const Step& step : steps) {
    if (step.bytes != nullptr) {
      if (auto done = install_file(step.target, *step.bytes); !done) {
        return tl::unexpected(Failure{"cannot put back " + step.shown + ": " + done.error()});
      }
    } else if (step.present && ::unlinkat(folder->get(), step.name.c_str(), 0) != 0 &&
               errno != ENOENT) {
      return tl::unexpected(Failure{"cannot remove " + step.shown + ": " + describe_errno(errno)});
    }
  }
  if (::fsync(folder->get()) != 0) {
    return tl::unexpected(
        Failure{"cannot put back " + asterisk_dir.string() + ": " + describe_errno(errno)});
  }
  return {};
}

tl::expected<std::vector<Cleared>, Failure> clear_planted_names(const fs::path& asterisk_dir) {
  auto folder = open_folder(asterisk_dir);
  if (!folder) {
    return tl::unexpected(Failure{"cannot clear " + asterisk_dir.string() + ": " + folder.error()});
  }
  std::vector<Cleared> cleared;
  for (const AsteriskFile& file : kAsteriskFiles) {
    const std::string name(file.name);
    const std::string shown = (asterisk_dir / name).string();
    auto target = find_target(folder->get(), name, file.secrecy, shown);
    if (target) continue;
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return tl::unexpected(Failure{"cannot clear " + shown + ": " + describe_errno(errno)});
    }
    int done = 0;
    if (S_ISDIR(st.st_mode)) {
      auto random = random_name_part(6);
      if (!random)
        return tl::unexpected(
            Failure{"cannot clear " + shown + ": " + describe_errno(random.error())});
      const std::string aside = "." + name + ".planted-" + *random;
      done =
          ::renameat2(folder->get(), name.c_str(), folder->get(), aside.c_str(), RENAME_NOREPLACE);
    } else {
      done = ::unlinkat(folder->get(), name.c_str(), 0);
    }
    if (done != 0 && errno != ENOENT)
      return tl::unexpected(Failure{"cannot clear " + shown + ": " + describe_errno(errno)});
    cleared.push_back(Cleared{name, target.error()});
  }
  if (::fsync(folder->get()) != 0) {
    return tl::unexpected(
        Failure{"cannot clear " + asterisk_dir.string() + ": " + describe_errno(errno)});
  }
  return cleared;
}

}  // namespace kt
