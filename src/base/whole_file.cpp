/*
 * Replaces or creates files by name relative to an open folder descriptor, which the caller keeps
 * open throughout and which is not closed here. A WholeFile goes through begin, write,
 * put_in_place and finish in that order, and replace_whole_file runs all four. A non-empty temp_
 * means there is still a temporary file to remove, and the destructor acts on that alone.
 * write_new_file skips the rename and creates the file directly under its final name.
 */
#include "base/whole_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/sys_error.h"

namespace kt {
namespace {

tl::unexpected<std::string> errno_failure() { return tl::unexpected(describe_errno(errno)); }

// O_EXCL: never a name someone planted, whatever it is. The umask may have
// taken bits away; nothing else could have added any.
tl::expected<Fd, int> create_exclusive(int dir, const std::string& name, mode_t mode) {
  // The umask masks the mode given here: under umask 077, a mode of 0644 makes a 0600 file until
  // the fchmod below sets it exactly.
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return tl::unexpected(errno);
  if (::fchmod(fd.get(), mode) != 0) {
    // Saved first, since unlinkat may set errno itself.
    const int err = errno;
    ::unlinkat(dir, name.c_str(), 0);
    return tl::unexpected(err);
  }
  return fd;
}

}  // namespace

tl::expected<std::string, int> random_name_part(size_t length) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string random(length, '\0');
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
    return tl::unexpected(errno);
  // sizeof counts the closing NUL, so the divisor is 36 and the NUL is never picked: byte 37 gives
  // index 1, the letter b.
  for (char& c : random) c = kChars[static_cast<unsigned char>(c) % (sizeof(kChars) - 1)];
  return random;
}

tl::expected<WholeFile, std::string> WholeFile::begin(int dir, std::string name, mode_t mode) {
  // Only a name already taken is worth another random part; any other error would come back the
  // same way and ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto random = random_name_part(6);
    if (!random) return tl::unexpected(describe_errno(random.error()));
    std::string temp = "." + name + "." + *random;
    auto fd = create_exclusive(dir, temp, mode);
    if (fd) return WholeFile(dir, std::move(name), std::move(temp), std::move(*fd));
    if (fd.error() != EEXIST) return tl::unexpected(describe_errno(fd.error()));
  }
  return tl::unexpected(describe_errno(EEXIST));
}

// A moved-from string need not be empty, so exchange empties it for certain; otherwise both
// destructors could remove the same temporary file.
WholeFile::WholeFile(WholeFile&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::move(other.fd_)) {}

WholeFile::~WholeFile() { discard(); }

void WholeFile::discard() {
  if (temp_.empty()) return;
  ::unlinkat(dir_, temp_.c_str(), 0);
  temp_.clear();
}

tl::expected<void, std::string> WholeFile::write(const Content& content) {
  return write_content(fd_.get(), content);
}

tl::expected<void, int> WholeFile::put_in_place() {
  // The flush comes before the rename, so that after a crash the name cannot stand for content
  // that never reached the disk. If the flush fails, the rename is not tried.
  if (::fsync(fd_.get()) != 0 || ::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) {
    const int err = errno;
    discard();
    return tl::unexpected(err);
  }
  // Whatever has the temporary name now is not ours to remove.
  temp_.clear();
  return {};
}

tl::expected<void, std::string> WholeFile::finish() {
  // By now the rename is done and temp_ is empty, so a failure here or below is reported with the
  // new content already at the name.
  if (fd_.close() != 0) return errno_failure();
  if (::fsync(dir_) != 0)
    return tl::unexpected("the folder could not be flushed: " + describe_errno(errno));
  return {};
}

tl::expected<void, std::string> write_new_file(int dir, const std::string& name,
                                               std::string_view bytes, mode_t mode) {
  return write_new_file(dir, name, Content(bytes), mode, Partial::removed);
}

tl::expected<void, std::string> write_new_file(int dir, const std::string& name,
                                               const Content& content, mode_t mode,
                                               Partial partial) {
  auto fd = create_exclusive(dir, name, mode);
  // Returns before discard can run: a file that already had this name is left alone.
  if (!fd) return tl::unexpected(describe_errno(fd.error()));
  auto discard = [&](std::string why) {
    if (partial == Partial::removed) ::unlinkat(dir, name.c_str(), 0);
    return tl::unexpected(std::move(why));
  };
  if (auto written = write_content(fd->get(), content); !written) return discard(written.error());
  // describe_errno reads errno before discard calls unlinkat, so the message tells of the flush or
  // the close.
  if (::fsync(fd->get()) != 0 || fd->close() != 0) return discard(describe_errno(errno));
  return {};
}

tl::expected<void, std::string> replace_whole_file(int dir, const std::string& name,
                                                   std::string_view bytes, mode_t mode,
                                                   const std::string& shown) {
  auto failed = [&](const std::string& why) { return tl::unexpected(shown + ": " + why); };
  auto file = WholeFile::begin(dir, name, mode);
  if (!file) return failed(file.error());
  // Each early return from here on destroys the WholeFile, which removes the temporary file if it
  // has not been renamed yet.
  if (auto written = file->write(bytes); !written) return failed(written.error());
  if (auto placed = file->put_in_place(); !placed) return failed(describe_errno(placed.error()));
  if (auto finished = file->finish(); !finished) return failed(finished.error());
  return {};
}

}  // namespace kt
