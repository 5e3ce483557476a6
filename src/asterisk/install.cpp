#include "asterisk/install.h"

#include "asterisk/file_ops.h"
#include "asterisk/pbx_texts.h"
#include "asterisk/wizard.h"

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
  const std::filesystem::path installed_wizard = paths.asterisk_dir / "pjsip_wizard.conf";
  const std::filesystem::path base = paths.asterisk_dir / "pjsip.conf";
  const std::filesystem::path dialplan = paths.asterisk_dir / "extensions.conf";
  const std::string local = paths.local_wizard.string();

  // Run from inside the Asterisk folder, the local file is the installed one:
  // writing, installing and then removing it would leave no wizard file at all.
  const bool local_is_installed = same_entry(paths.local_wizard, installed_wizard);
  auto write_local = [&]() -> tl::expected<void, Failure> {
    if (local_is_installed) return {};
    return step(write_private_file(paths.local_wizard, wizard), "cannot write " + local);
  };
  auto remove_local = [&]() -> tl::expected<void, Failure> {
    if (local_is_installed) return {};
    return step(remove_file(paths.local_wizard), "cannot remove " + local);
  };

  return write_local()
      .and_then([&] {
        // The installed file gets the same bytes as the local one.
        return step(replace_file(installed_wizard, wizard),
                    "cannot install " + installed_wizard.string());
      })
      .and_then(remove_local)
      .and_then([&] {
        return step(replace_file(base, pjsip_base_text(writer.pjsip_auth_password)),
                    "cannot install " + base.string());
      })
      .and_then([&] {
        return step(replace_file(dialplan, dialplan_text), "cannot install " + dialplan.string());
      });
}

}  // namespace kt
