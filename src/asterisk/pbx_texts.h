#pragma once

#include <string>
#include <string_view>

namespace kt {

// The fixed Asterisk files, CR LF between lines and none after the last.

// pjsip.conf: the UDP transport and the fixed trunks; `auth_password` is the
// password of both of its auth sections.
std::string pjsip_base_text(std::string_view auth_password);

// extensions.conf: every call from the door station goes to the cloud service.
extern const std::string_view dialplan_text;

}  // namespace kt
