#pragma once

// The three Asterisk files as one set: read from /etc/asterisk with the same
// rules the tool writes by, and put back the same way. What a fleet keeps
// before a run, and puts back when the building does not work after it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "asterisk/files.h"
#include "base/failure.h"

namespace kt {

// Each file's bytes by name, or nothing where the file is absent.
struct FileSet {
  std::map<std::string, std::optional<std::string>, std::less<>> files;

  bool operator==(const FileSet&) const = default;
};

// Reads the three files. A name that the tool would refuse to write through
// (a link another account could move, anything but a regular file, a file
// with other hard links, one larger than kMaxAsteriskFileSize) is refused
// here too, naming it.
tl::expected<FileSet, Failure> read_installed_set(const std::filesystem::path& asterisk_dir);

// Puts `set` in place as the tool installs its files: everything refused is
// refused before anything is written, each file replaced atomically with
// exactly the access of the one it replaces, and a file the set lacks
// removed (only a regular file standing at the name itself). Signals that
// end a run are held meanwhile.
tl::expected<void, Failure> put_back_set(const std::filesystem::path& asterisk_dir,
                                         const FileSet& set);

// What another account planted at the three names, taken out of the way for
// a put-back that an administrator asked to replace it: whatever the tool
// would refuse to write through (a link, a FIFO, a folder, a file with other
// hard links, a file for passwords others may open) is removed, never
// followed; a folder is renamed aside (".<name>.planted-<random>"), as what
// is in it is not ours to delete. Gives, for each name cleared, the name
// and what stood there, in the words of the refusal.
struct Cleared {
  std::string name;
  std::string found;
};
tl::expected<std::vector<Cleared>, Failure> clear_planted_names(
    const std::filesystem::path& asterisk_dir);

}  // namespace kt
