#pragma once

#include <optional>
#include <string>
#include <utility>

#include "asterisk/file_set.h"

namespace kt::testing {

// The three Asterisk files by content; nullopt for one that is not there.
inline FileSet file_set(std::optional<std::string> wizard, std::optional<std::string> base,
                        std::optional<std::string> dialplan) {
  FileSet set;
  set.files["pjsip_wizard.conf"] = std::move(wizard);
  set.files["pjsip.conf"] = std::move(base);
  set.files["extensions.conf"] = std::move(dialplan);
  return set;
}

}  // namespace kt::testing
