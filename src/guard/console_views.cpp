#include "guard/console_views.h"

#include <vector>

#include "text/text.h"

namespace kt::guard {
namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// The states Asterisk 22 gives an outbound registration. The console's text
// is its account's word: any other is no state of ours to report.
bool known_state(std::string_view state) {
  return state == "Registered" || state == "Unregistered" || state == "Rejected" ||
         state == "Stopped";
}

}  // namespace

std::map<std::string, std::string, std::less<>> registration_states(std::string_view text) {
  // As many as the bounded output holds lines.
  std::map<std::string, std::string, std::less<>> states;
  for (std::string_view line : text::Lines(text)) {
    // " kv_12-reg-0/sip:192.0.2.2:5060   kv_12-oauth   Registered   (exp. 288s)"
    const auto w = words(line);
    if (w.size() < 3 || w[0].starts_with('<')) continue;
    const size_t slash = w[0].find('/');
    const size_t reg = w[0].substr(0, slash).rfind("-reg-");
    if (slash == std::string_view::npos || reg == std::string_view::npos || reg == 0) continue;
    if (!known_state(w[2])) continue;
    // A section shown twice is registered only if it is each time.
    auto [it, fresh] = states.try_emplace(std::string(w[0].substr(0, reg)), w[2]);
    if (!fresh && w[2] != "Registered") it->second = std::string(w[2]);
  }
  return states;
}

std::set<std::string, std::less<>> endpoint_names(std::string_view text) {
  std::set<std::string, std::less<>> names;
  for (std::string_view line : text::Lines(text)) {
    // " Endpoint:  kv_12    Not in use    0 of inf"; the header has "<Endpoint/CID...>".
    const auto w = words(line);
    if (w.size() >= 2 && w[0] == "Endpoint:" && !w[1].starts_with('<')) names.emplace(w[1]);
  }
  return names;
}

bool fully_booted(std::string_view text) {
  for (std::string_view line : text::Lines(text)) {
    if (line == "Asterisk has fully booted.") return true;
  }
  return false;
}

}  // namespace kt::guard
