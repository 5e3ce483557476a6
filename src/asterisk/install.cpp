#include "asterisk/install.h"

#include <map>
#include <vector>

#include "asterisk/file_ops.h"
#include "asterisk/files.h"
#include "asterisk/pbx_texts.h"
#include "asterisk/wizard.h"
#include "base/expected.h"
#include "base/signals.h"

namespace kt {
namespace {

tl::expected<void, Failure> step(const tl::expected<void, std::string>& done,
                                 const std::string& what) {
  if (!done) return tl::unexpected(Failure{what + ": " + done.error()});
  return {};
}

// One file of the install: what it gets and where that really goes.
struct Planned {
  AsteriskFile file;
  Content content;
  std::string shown;  // the path the user knows it by
  InstallTarget target;
};

}  // namespace

tl::expected<void, Failure> write_asterisk_config(const Config& config, const RoomPlan& rooms,
                                                  const WriterSettings& writer,
                                                  const PbxPaths& paths) {
  // Each text is made once and only looked at after: the wizard's, a
  // building's worth of sections, is made piece by piece as it is written.
  const Content wizard = wizard_content(config, rooms, writer);
  const std::string base = pjsip_base_text(writer.pjsip_auth_password);
  const std::map<std::string_view, Content> texts = {
      {kWizardFile, wizard},
      {kBaseFile, base},
      {kDialplanFile, dialplan_text},
  };
  std::vector<Planned> plan;
  plan.reserve(kAsteriskFiles.size());
  for (const AsteriskFile& file : kAsteriskFiles) {
    plan.push_back(
        Planned{file, texts.at(file.name), (paths.asterisk_dir / file.name).string(), {}});
  }

  // Whatever would be refused is refused before anything is written. A
  // folder that cannot be opened fails where the first file is installed.
  auto folder = open_folder(paths.asterisk_dir);
  if (folder) {
    for (Planned& p : plan) {
      auto found = find_target(folder->get(), std::string(p.file.name), p.file.secrecy, p.shown);
      if (!found)
        return tl::unexpected(Failure{"cannot install " + p.shown + ": " + found.error()});
      p.target = std::move(*found);
    }
  }

  // Run from inside the Asterisk folder, the local file is the installed one:
  // writing, installing and then removing it would leave no wizard file at all.
  const bool local_is_installed =
      same_entry(paths.local_wizard, paths.asterisk_dir / std::string(kWizardFile));
  const std::string local = paths.local_wizard.string();

  // From the local file to the last rename, an interruption would leave
  // passwords in temporary files and the PBX half configured.
  const HeldSignals held;
  if (!local_is_installed) {
    KT_TRY(step(write_private_file(paths.local_wizard, wizard), "cannot write " + local));
  }
  for (const Planned& p : plan) {
    if (!folder)
      return tl::unexpected(Failure{"cannot install " + p.shown + ": " + folder.error()});
    KT_TRY(step(install_file(p.target, p.content), "cannot install " + p.shown));
    // The wizard is installed with the same text as the local file, which then goes.
    if (p.file.name == kWizardFile && !local_is_installed) {
      KT_TRY(step(remove_file(paths.local_wizard), "cannot remove " + local));
    }
  }
  return {};
}

}  // namespace kt
