#include "asterisk/install.h"

#include <array>
#include <string_view>

#include "asterisk/file_ops.h"
#include "asterisk/files.h"
#include "asterisk/pbx_texts.h"
#include "asterisk/wizard.h"
#include "base/expected.h"
#include "base/fd.h"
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

// One of the files a run writes, by name: a name that is none of them
// does not compile.
consteval AsteriskFile asterisk_file(std::string_view name) {
  for (const AsteriskFile& file : kAsteriskFiles) {
    if (file.name == name) return file;
  }
  throw "not one of the files a run writes";
}

Planned planned(const AsteriskFile& file, Content content, const std::filesystem::path& dir) {
  return Planned{file, std::move(content), (dir / file.name).string(), {}};
}

}  // namespace

tl::expected<void, Failure> write_asterisk_config(const Config& config, const RoomPlan& rooms,
                                                  const WriterSettings& writer,
                                                  const PbxPaths& paths) {
  // Each text is made once and only looked at after: the wizard's, a
  // building's worth of sections, is made piece by piece as it is written.
  // The base file's text is held here for the plan to point at.
  const std::string base = pjsip_base_text(writer.pjsip_auth_password);
  std::array plan = {
      planned(asterisk_file(kWizardFile), wizard_content(config, rooms, writer),
              paths.asterisk_dir),
      planned(asterisk_file(kBaseFile), base, paths.asterisk_dir),
      planned(asterisk_file(kDialplanFile), dialplan_text, paths.asterisk_dir),
  };
  static_assert(std::tuple_size_v<decltype(plan)> == kAsteriskFiles.size(),
                "every file a run writes has its text");
  const Content& wizard = plan.front().content;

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

  // The local file is written through its folder's descriptor. Run from
  // inside the Asterisk folder, it is the installed one: writing, installing
  // and then removing it would leave no wizard file at all.
  const std::string local = paths.local_wizard.string();
  const std::string local_name = paths.local_wizard.filename().string();
  auto local_dir =
      open_folder(paths.local_wizard.has_parent_path() ? paths.local_wizard.parent_path()
                                                       : std::filesystem::path("."));
  const bool local_is_installed = folder && local_dir && local_name == kWizardFile &&
                                  same_file(local_dir->get(), folder->get());

  // From the local file to the last rename, an interruption would leave
  // passwords in temporary files and the PBX half configured.
  const HeldSignals held;
  if (!local_is_installed) {
    if (!local_dir)
      return tl::unexpected(Failure{"cannot write " + local + ": " + local_dir.error()});
    KT_TRY(step(write_private_file(local_dir->get(), local_name, wizard), "cannot write " + local));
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
