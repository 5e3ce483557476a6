#pragma once

// What Asterisk's console says about the building, read from the text of
// `asterisk -rx` (Asterisk 22): its columns shift with long names, so lines
// are split on white space, not at offsets.

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace kt::guard {

// "pjsip show registrations": each outbound registration's state
// ("Registered", "Unregistered", "Rejected", ...) by the name of the wizard
// section it comes from ("kta_dahua_uid", "kv_7#99").
std::map<std::string, std::string, std::less<>> registration_states(std::string_view text);

// "pjsip show endpoints": the names of the endpoints Asterisk has.
std::set<std::string, std::less<>> endpoint_names(std::string_view text);

// "core waitfullybooted": whether Asterisk said it has fully booted.
bool fully_booted(std::string_view text);

}  // namespace kt::guard
