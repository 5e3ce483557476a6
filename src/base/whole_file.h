#pragma once

// Replacing a file as one whole, through its folder's descriptor: a reader
// (or a crash) sees the old content or the new, never a part, and no name
// is looked up twice.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/content.h"
#include "base/fd.h"

namespace kt {

// `length` random letters and digits, for a name nobody can guess before it
// is made; the error is errno's.
tl::expected<std::string, int> random_name_part(size_t length);

// A file's new content, written beside it under a temporary name of its
// own (".<name>.<random>", made exclusively, so never a name someone
// planted) and put in place by one rename. Until then `name` is as it was;
// whatever fails, the temporary file goes with this object. The steps are
// apart so that a caller can give the file attributes of its own before
// the rename and check what stands at the name after it.
class WholeFile {
 public:
  // Makes the temporary file in `dir` with exactly `mode`, whatever the
  // umask. The errors here and below are errno's, spelled out.
  static tl::expected<WholeFile, std::string> begin(int dir, std::string name, mode_t mode);

  WholeFile(WholeFile&& other) noexcept;
  WholeFile& operator=(WholeFile&&) = delete;
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;
  ~WholeFile();

  // The temporary file, open until finish(): a file gone while open keeps
  // its inode number, which a planted file could otherwise take over.
  int fd() const { return fd_.get(); }

  tl::expected<void, std::string> write(const Content& content);

  // Flushes the file to disk and renames it over the name. The error is
  // errno's, for a caller that has another way (a mount point cannot be
  // renamed over); the temporary file is gone then.
  tl::expected<void, int> put_in_place();

  // Once in place: closes the file and flushes the folder, so that the
  // rename itself reaches the disk.
  tl::expected<void, std::string> finish();

 private:
  WholeFile(int dir, std::string name, std::string temp, Fd fd)
      : dir_(dir), name_(std::move(name)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  void discard();

  int dir_ = -1;
  std::string name_;
  std::string temp_;  // empty once the name is no longer ours to remove
  Fd fd_;
};

// A file made anew at `name` in `dir` (never one that is there already),
// written whole with exactly `mode` and flushed; on any failure it is gone.
tl::expected<void, std::string> write_new_file(int dir, const std::string& name,
                                               std::string_view bytes, mode_t mode);

// The same for content of any size, which a failure once the file is made
// leaves as far as it was written when `partial` says so.
enum class Partial { removed, kept };
tl::expected<void, std::string> write_new_file(int dir, const std::string& name,
                                               const Content& content, mode_t mode,
                                               Partial partial);

// All of WholeFile's steps at once, for a file that needs no more than its
// bytes and mode. The error names `shown`, the path the user knows the file
// by.
tl::expected<void, std::string> replace_whole_file(int dir, const std::string& name,
                                                   std::string_view bytes, mode_t mode,
                                                   const std::string& shown);

}  // namespace kt
