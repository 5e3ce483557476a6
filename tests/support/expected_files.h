#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kt::testing {

using Values = std::map<std::string, std::string>;

// A file of tests/expected with its {{NAME}} marks filled in from `values`;
// a mark left unfilled is a mistake of the test and throws.
std::string expected_file(std::string_view name, const Values& values);

// Lines as the fixed Asterisk files are written: CR LF between them and no
// line end after the last (the expected files keep LF after every line).
std::string crlf_lines(std::string_view lf_text);

// The wizard file the tool must write: the head, then one entry per plain
// apartment ("12") and per real one ("7#99"), in that order.
struct WizardValues {
  std::string kta_uid;
  std::string kta_pwd;
  std::string door_station_host;
  std::string apartment_password = "480917";
};
std::string expected_wizard(const WizardValues& values, const std::vector<unsigned>& virtual_rooms,
                            const std::vector<unsigned>& real_rooms);

}  // namespace kt::testing
