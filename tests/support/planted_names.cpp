/*
 * Supplies tables of awkward things found under the names of Asterisk's files, such as links, hard
 * links, a FIFO or an oversized file, together with the message expected for each. A case's
 * function plants the object in the given folders, and its message holds marks such as VICTIM or
 * ETC that planted_cause replaces by the real paths and owner. Because the owner is read from the
 * disk at that moment, the planting has to come first. A second, smaller table pairs file names
 * with permission modes, and access_cause words the matching message.
 */
#include "support/planted_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "asterisk/files.h"
#include "support/temp_dir.h"

namespace kt::testing {

namespace fs = std::filesystem;

bool is_root() { return ::geteuid() == 0; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no specified order; sorting makes the list comparable with a fixed
  // one.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string owner_name(const fs::path& path) {
  struct stat st {};
  // lstat looks at the name itself, so for a link this is the link's owner and not the target's.
  if (::lstat(path.c_str(), &st) != 0) return "?";
  const struct passwd* pw = ::getpwuid(st.st_uid);
  // An account without a passwd entry, as 1234 may well be, is shown as "uid 1234".
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(st.st_uid);
}

}  // namespace

std::vector<Planted> planted_cases() {
  const std::string moved =
      ": that account can move the link at any time, so it is not followed; replace the link by"
      " the file itself";
  return {
      // Run as root, the folder is given to another account; run as anyone
      // else, it is theirs already.
      {"root's own link in a folder another account owns",
       [](const PlantedFolders& pbx, const fs::path& victim) {
         fs::create_symlink(victim, pbx.etc / "pjsip.conf");
         if (is_root()) {
           // A failed ASSERT leaves only this lambda, not the test that called it, so the caller
           // has to look for a fatal failure itself.
           ASSERT_EQ(::chown(pbx.etc.c_str(), 1234, 1234), 0);
         }
       },
       "pjsip.conf", "it is a symbolic link (to VICTIM), and ETC belongs to ETC_OWNER" + moved},
      {"root's own link in a folder its group can write",
       [](const PlantedFolders& pbx, const fs::path& victim) {
         fs::create_symlink(victim, pbx.etc / "extensions.conf");
         // The folder stays root's and only its group changes; the mode 0775 below then gives that
         // group the write permission this case is about.
         ASSERT_EQ(::chown(pbx.etc.c_str(), 0, 1234), 0);
         ASSERT_EQ(::chmod(pbx.etc.c_str(), 0775), 0);
       },
       "extensions.conf",
       "it is a symbolic link (to VICTIM), and ETC is writable by the group gid 1234: its members"
       " can move the link at any time, so it is not followed; replace the link by the file itself",
       true},
      {"a link that root does not own",
       [](const PlantedFolders& pbx, const fs::path& victim) {
         fs::create_symlink(victim, pbx.etc / "pjsip.conf");
         // lchown changes the link itself; chown would follow it and give away the victim instead.
         ASSERT_EQ(::lchown((pbx.etc / "pjsip.conf").c_str(), 1234, 1234), 0);
       },
       "pjsip.conf",
       "it is a symbolic link (to VICTIM) that root does not own, so it is not followed", true},
      {"root's link into a folder under a world-writable one",
       [](const PlantedFolders& pbx, const fs::path&) {
         // The victim is not used here: the link points straight below ROOT, so that the temporary
         // folder lies on its way.
         fs::create_symlink(pbx.root / "precious", pbx.etc / "pjsip_wizard.conf");
       },
       "pjsip_wizard.conf",
       "it is a symbolic link to ROOT/precious, and " + fs::temp_directory_path().string() +
           " on the way is writable by group or others, so the link is not followed",
       true},
      {"root's link into a folder another account owns",
       [](const PlantedFolders& pbx, const fs::path& victim) {
         // The folder that holds the victim changes hands, while the link and the folder it stands
         // in are left alone.
         ASSERT_EQ(::chown(victim.parent_path().c_str(), 1234, 1234), 0);
         fs::create_symlink(victim, pbx.etc / "extensions.conf");
       },
       "extensions.conf",
       "it is a symbolic link to VICTIM, and VICTIM_FOLDER on the way is not owned by root, so "
       "the link is not followed",
       true},
      // Whoever can replace a folder on the way by a link chooses where root writes.
      {"root's link through another link",
       [](const PlantedFolders& pbx, const fs::path& victim) {
         // "hop" is a link beside the victim's folder that leads into it, so the path through it
         // reaches a file named "precious" there by way of a second link.
         fs::create_directory_symlink(victim.parent_path(),
                                      victim.parent_path().parent_path() / "hop");
         fs::create_symlink(victim.parent_path().parent_path() / "hop" / "precious",
                            pbx.etc / "pjsip.conf");
       },
       "pjsip.conf",
       "it is a symbolic link to SAFE/hop/precious, and hop on the way is a symbolic link, so the"
       " link is not followed",
       true},
      {"a second name of root's link",
       [](const PlantedFolders& pbx, const fs::path& victim) {
         fs::create_symlink(victim, pbx.root / "roots-link");
         // With flags 0, linkat does not follow a symbolic link: the new name is a hard link to
         // the link itself, which then has a link count of 2.
         ASSERT_EQ(::linkat(AT_FDCWD, (pbx.root / "roots-link").c_str(), AT_FDCWD,
                            (pbx.etc / "pjsip.conf").c_str(), 0),
                   0);
       },
       "pjsip.conf",
       "it is a symbolic link (to VICTIM) with other hard links, so it is not followed", true},
      {"a hard link",
       [](const PlantedFolders& pbx, const fs::path& victim) {
         fs::create_hard_link(victim, pbx.etc / "pjsip.conf");
       },
       "pjsip.conf", "it has other hard links"},
      {"a directory",
       [](const PlantedFolders& pbx, const fs::path&) {
         fs::create_directory(pbx.etc / "pjsip.conf");
       },
       "pjsip.conf", "it is not a regular file but a directory"},
      {"a FIFO",
       [](const PlantedFolders& pbx, const fs::path&) {
         ASSERT_EQ(::mkfifo((pbx.etc / "extensions.conf").c_str(), 0644), 0);
       },
       "extensions.conf", "it is not a regular file but a FIFO"},
      // Sparse: the size alone shows that no run wrote it.
      {"a file larger than any run writes",
       [](const PlantedFolders& pbx, const fs::path&) {
         write_file(pbx.etc / "pjsip.conf", "");
         // 0640 gives others no access, so the size is left as the one thing wrong with the file.
         ASSERT_EQ(::chmod((pbx.etc / "pjsip.conf").c_str(), 0640), 0);
         // truncate extends the file without writing data. One byte over the limit is the smallest
         // refused size: 64 MiB are 67108864 bytes, hence the 67108865 in the message.
         ASSERT_EQ(::truncate((pbx.etc / "pjsip.conf").c_str(), kMaxAsteriskFileSize + 1), 0);
       },
       "pjsip.conf", "it is larger than 64 MiB (67108865 bytes), more than any run writes"},
  };
}

std::string planted_cause(std::string cause, const fs::path& victim, const fs::path& safe,
                          const PlantedFolders& folders) {
  // Longer marks must come before those they begin with: if VICTIM were replaced first,
  // VICTIM_FOLDER would turn into the victim's path followed by "_FOLDER". The same holds for
  // ETC_OWNER and ETC.
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"VICTIM_FOLDER", victim.parent_path()},
        {"VICTIM", victim},
        {"SAFE", safe},
        {"ROOT", folders.root},
        {"ETC_OWNER", owner_name(folders.etc)},
        {"ETC", folders.etc}}) {
    // Each search starts again at the beginning, so a value must not contain its own mark, or the
    // loop would not end.
    for (size_t at; (at = cause.find(mark)) != std::string::npos;)
      cause.replace(at, mark.size(), value);
  }
  return cause;
}

std::vector<Access> access_cases() {
  // The flag is true where a pjsip file has any permission bit for others, be it only write as in
  // 0602. With 0660 others have none, and extensions.conf is false even at 0644.
  return {
      {"pjsip.conf", 0644, true},         {"pjsip_wizard.conf", 0666, true},
      {"pjsip_wizard.conf", 04755, true}, {"pjsip.conf", 0602, true},
      {"pjsip.conf", 0660, false},        {"extensions.conf", 0644, false},
  };
}

std::string access_cause(const std::string& path, mode_t mode) {
  char shown[8];
  // At least four octal digits, so 0644 keeps its leading zero and 04755 is shown as "4755".
  std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
  return "others have access to it (mode " + std::string(shown) +
         "), and it is to hold passwords; run chmod o-rwx " + path + " and start again";
}

}  // namespace kt::testing
