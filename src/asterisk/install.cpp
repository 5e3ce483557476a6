#include "asterisk/install.h"

#include <array>

#include "asterisk/file_ops.h"
#include "asterisk/pbx_texts.h"
#include "asterisk/wizard.h"
#include "base/signals.h"

namespace kt {
namespace {

tl::expected<void, Failure> step(const tl::expected<void, std::string>& done,
                                 const std::string& what) {
  if (!done) return tl::unexpected(Failure{what + ": " + done.error()});
  return {};
}

}  // namespace

tl::expected<void, Failure> write_asterisk_config(const Config& config, const RoomPlan& rooms,
                                                  const WriterSettings& writer,
                                                  const PbxPaths& paths) {
  const std::string wizard = build_wizard_text(config, rooms, writer);
  struct File {
    std::string name;
    Secrecy secrecy;
  };
  const std::array<File, 3> files = {{
      {"pjsip_wizard.conf", Secrecy::secret},
      {"pjsip.conf", Secrecy::secret},
      {"extensions.conf", Secrecy::plain},
  }};
  auto shown = [&](size_t i) { return (paths.asterisk_dir / files[i].name).string(); };
  const std::string local = paths.local_wizard.string();

  // Whatever would be refused is refused before anything is written. A
  // folder that cannot be opened fails where the first file is installed.
  auto folder = open_folder(paths.asterisk_dir);
  std::array<InstallTarget, 3> targets;
  if (folder) {
    for (size_t i = 0; i < files.size(); ++i) {
      auto found = find_target(folder->get(), files[i].name, files[i].secrecy, shown(i));
      if (!found)
        return tl::unexpected(Failure{"cannot install " + shown(i) + ": " + found.error()});
      targets[i] = std::move(*found);
    }
  }
  auto install = [&](size_t i, std::string_view bytes) -> tl::expected<void, Failure> {
    if (!folder)
      return tl::unexpected(Failure{"cannot install " + shown(i) + ": " + folder.error()});
    return step(install_file(targets[i], bytes), "cannot install " + shown(i));
  };

  // Run from inside the Asterisk folder, the local file is the installed one:
  // writing, installing and then removing it would leave no wizard file at all.
  const bool local_is_installed =
      same_entry(paths.local_wizard, paths.asterisk_dir / files[0].name);
  auto write_local = [&]() -> tl::expected<void, Failure> {
    if (local_is_installed) return {};
    return step(write_private_file(paths.local_wizard, wizard), "cannot write " + local);
  };
  auto remove_local = [&]() -> tl::expected<void, Failure> {
    if (local_is_installed) return {};
    return step(remove_file(paths.local_wizard), "cannot remove " + local);
  };

  // From the local file to the last rename, an interruption would leave
  // passwords in temporary files and the PBX half configured.
  const HeldSignals held;
  const std::string base = pjsip_base_text(writer.pjsip_auth_password);
  return write_local()
      .and_then([&] { return install(0, wizard); })  // the same bytes as the local file
      .and_then(remove_local)
      .and_then([&] { return install(1, base); })
      .and_then([&] { return install(2, dialplan_text); });
}

}  // namespace kt
