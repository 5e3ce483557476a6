/*
 * Builds the texts that tests compare written configuration files with, from templates in
 * EXPECTED_DIR. The wizard text is put together by filling one head template and then one
 * apartment template per room, all through the same mark replacement, so a mark without a value
 * throws in each of them.
 */
#include "support/expected_files.h"

#include <stdexcept>

#include "base/build_info.h"
#include "support/temp_dir.h"

namespace kt::testing {

std::string expected_file(std::string_view name, const Values& values) {
  std::string text = read_file(std::string(EXPECTED_DIR) + "/" + std::string(name));
  Values all = values;
  // emplace keeps an existing entry, so a test that passes its own CLOUD_SIP_HOST overrides this
  // default.
  all.emplace("CLOUD_SIP_HOST", cloud_sip_host);
  for (const auto& [key, value] : all) {
    const std::string mark = "{{" + key + "}}";
    // The search resumes behind the inserted value, so a value that contains its own mark cannot
    // make the loop endless.
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  // This also catches a "{{" that a value brought in.
  if (auto open = text.find("{{"); open != std::string::npos) {
    throw std::runtime_error("unfilled mark in " + std::string(name) + ": " +
                             text.substr(open, 40));
  }
  return text;
}

std::string crlf_lines(std::string_view lf_text) {
  // Just one final LF goes: "a\nb\n" becomes "a\r\nb", while a blank last line would still leave
  // its CR LF.
  if (lf_text.ends_with('\n')) lf_text.remove_suffix(1);
  std::string out;
  for (char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string expected_wizard(const WizardValues& values, const std::vector<unsigned>& virtual_rooms,
                            const std::vector<unsigned>& real_rooms) {
  std::string text =
      expected_file("pjsip_wizard.conf", {{"KTA_UID", values.kta_uid},
                                          {"KTA_PWD", values.kta_pwd},
                                          {"DOOR_STATION_HOST", values.door_station_host}});
  auto entry = [&](const std::string& user, const std::string& uri_user) {
    text += expected_file("apartment.conf", {{"USER", user},
                                             {"URI_USER", uri_user},
                                             {"APARTMENT_PASSWORD", values.apartment_password},
                                             {"DOOR_STATION_HOST", values.door_station_host}});
  };
  for (unsigned n : virtual_rooms) entry(std::to_string(n), std::to_string(n));
  // The "#" must be percent-encoded inside a URI: room 7 gives the user "7#99" and the URI user
  // "7%2399".
  for (unsigned n : real_rooms) entry(std::to_string(n) + "#99", std::to_string(n) + "%2399");
  return text;
}

}  // namespace kt::testing
