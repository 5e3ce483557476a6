#pragma once

// The three files of /etc/asterisk that a run writes, in the order it
// installs them.

#include <array>
#include <cstddef>
#include <string_view>

#include "asterisk/file_ops.h"

namespace kt {

struct AsteriskFile {
  std::string_view name;
  Secrecy secrecy;
};

// Asterisk's configuration folder, as Debian's package lays it out.
inline constexpr const char* kAsteriskDir = "/etc/asterisk";

inline constexpr std::string_view kWizardFile = "pjsip_wizard.conf";
inline constexpr std::string_view kBaseFile = "pjsip.conf";
inline constexpr std::string_view kDialplanFile = "extensions.conf";

inline constexpr std::array<AsteriskFile, 3> kAsteriskFiles = {{
    {kWizardFile, Secrecy::secret},
    {kBaseFile, Secrecy::secret},
    {kDialplanFile, Secrecy::plain},
}};

// No run writes more to any of them: a wizard file for the largest building
// is about 17 MB. A larger file was put there by someone else, and the tool,
// the guard and the preview all refuse it rather than read or keep it.
inline constexpr size_t kMaxAsteriskFileSize = 64 << 20;

}  // namespace kt
