#pragma once

#include <string>

namespace kt {

// The installation's settings, as the settings file gives them. Values are
// kept exactly as written: nothing is trimmed, checked or converted.
struct Config {
  std::string kta_uid;            // user name of the cloud SIP account
  std::string kta_pwd;            // its password
  std::string ip_intercom;        // door station address (host or host:port)
  std::string password_intercom;  // door station "admin" password

  bool operator==(const Config&) const = default;
};

// The two passwords the Asterisk writer needs besides Config. They may be set
// in the settings file; the defaults are the values installations have used.
struct WriterSettings {
  std::string apartment_password = "480917";       // every apartment section
  std::string pjsip_auth_password = "morel_vick";  // both auth sections of pjsip.conf

  bool operator==(const WriterSettings&) const = default;
};

}  // namespace kt
