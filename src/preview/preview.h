#pragma once

// What a run of kt-dahua-set would change, found by running the real tool
// where it can change nothing: in a mount namespace of its own, over an
// empty private /etc/asterisk and working directory, with a restart command
// that does nothing. It holds the host's real lock meanwhile: a preview
// while another run works would tell of files about to change. Only the door station is asked, as a
// run asks it. The files it writes are compared with the installed ones,
// read by the tool's own rules.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "asterisk/file_set.h"
#include "asterisk/files.h"
#include "asterisk/wizard.h"
#include "base/console_output.h"
#include "base/host_lock.h"
#include "settings/settings.h"
#include "text/json_out.h"

namespace kt::preview {

// The preview's exit statuses.
inline constexpr int kExitNoChange = 0;
inline constexpr int kExitWouldChange = 1;
inline constexpr int kExitWouldFail = 2;  // or no preview could be made
inline constexpr int kExitUsage = 3;

struct Options {
  std::filesystem::path tool = tool::kPath;
  std::filesystem::path asterisk_dir = kAsteriskDir;
  std::chrono::seconds timeout{900};
  // Settings to run with instead of the installed ones (what a rollout is
  // about to write), given to the tool in the namespace alone.
  std::optional<std::string> settings;
  std::filesystem::path settings_path = kSettingsPath;
  // The host's lock: held by the caller (the guard) and handed to the tool,
  // or taken without waiting, as a run takes it.
  int lock_fd = -1;
  std::filesystem::path lock_dir = kHostLockDir;
  // How many apartment sections the building holds, where the caller knows
  // (the guard's known-good set): no more of the installed wizard file is
  // kept than that or the station's records, whichever is more.
  std::optional<size_t> installed_limit;
};

struct Preview {
  std::optional<int> status;  // the tool's exit status; none when it did not end by itself
  std::string failure;        // the tool's own failure text, or why it did not end
  tool::Lists lists;
  std::optional<std::string> realm;
  // Apartments as the door station numbers them ("12", "7#99"), against the
  // installed wizard file.
  std::vector<std::string> added;
  std::vector<std::string> removed;
  // Sections of the installed and of the written wizard file left out of
  // the comparison (ApartmentSections::beyond): the lists above stay bounded
  // however large another account made the installed file.
  size_t installed_beyond = 0;
  size_t written_beyond = 0;
  size_t installed_limit = kMaxApartmentSections;  // the bound installed_beyond counts past
  // The files a run would change, and those it would write as they are.
  std::vector<std::string> changed;
  std::vector<std::string> unchanged;

  bool ran() const { return status && *status == 0; }
  bool would_change() const { return ran() && !changed.empty(); }
  json_out::Object json() const;
};

// What the tool's run says against the installed files: the lists it
// printed, the apartments and files it would change. `status` is the tool's
// exit status, `failure` why there is none, `out` and `err` what it printed.
// Of either wizard file no more than `bound` sections are compared where
// `installed_limit` does not say how many the building holds (a small
// bound shows in a test what the shipped one does).
Preview judge(const FileSet& installed, const FileSet& written, std::optional<int> status,
              std::string failure, std::string_view out, std::string_view err,
              std::optional<size_t> installed_limit = std::nullopt,
              size_t bound = kMaxApartmentSections);

// Runs the preview. The error is why there is none (the installed files
// cannot be read as the tool would write them, the namespace cannot be
// made); a tool that fails gives a Preview with its failure.
tl::expected<Preview, std::string> preview(const Options& options);

}  // namespace kt::preview
