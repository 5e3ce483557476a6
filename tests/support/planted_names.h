#pragma once

// What another account may plant at the three names of /etc/asterisk, and
// the modes a file for passwords may not have: the rules that installing
// the files and putting a kept set back both claim, so both run these
// tables.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kt::testing {

// The three names, sorted.
inline const std::vector<std::string> kAsteriskNames = {"extensions.conf", "pjsip.conf",
                                                        "pjsip_wizard.conf"};
bool is_root();
// The names in a folder, sorted: what a run left there.
std::vector<std::string> names_in(const std::filesystem::path& dir);

struct PlantedFolders {
  std::filesystem::path root;  // a folder of the test's own
  std::filesystem::path etc;   // the Asterisk folder, inside it
};

// What may stand at a name, refused before any file is written.
struct Planted {
  std::string what;
  std::function<void(const PlantedFolders&, const std::filesystem::path& victim)> plant;
  std::string name;   // where it was planted
  std::string cause;  // after "cannot install <path>: "; marks as planted_cause fills them
  bool needs_root = false;
};
std::vector<Planted> planted_cases();

// The cause with its marks filled: VICTIM, VICTIM_FOLDER, SAFE, ROOT, ETC,
// ETC_OWNER.
std::string planted_cause(std::string cause, const std::filesystem::path& victim,
                          const std::filesystem::path& safe, const PlantedFolders& folders);

// A file's mode, and whether it is refused for a file that holds passwords.
struct Access {
  std::string name;
  mode_t mode;
  bool refused;
};
std::vector<Access> access_cases();
// The refusal's words for a file at `path` with `mode`.
std::string access_cause(const std::string& path, mode_t mode);

}  // namespace kt::testing
