#pragma once

#include <filesystem>
#include <tl/expected.hpp>

#include "asterisk/files.h"
#include "base/failure.h"
#include "rooms/rooms.h"
#include "settings/settings.h"

namespace kt {

struct PbxPaths {
  std::filesystem::path local_wizard{kWizardFile};  // in the working directory
  std::filesystem::path asterisk_dir = kAsteriskDir;
};

// Writes the wizard file locally, installs it, removes the local copy, then
// installs pjsip.conf and extensions.conf, in that order. The first step that
// fails ends it; files already installed stay, the others are untouched.
tl::expected<void, Failure> write_asterisk_config(const Config& config, const RoomPlan& rooms,
                                                  const WriterSettings& writer,
                                                  const PbxPaths& paths = {});

}  // namespace kt
