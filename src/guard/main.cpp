// kt-dahua-set-guard: what a fleet does on a PBX host around a run of
// kt-dahua-set (keep Asterisk's files, run the tool, check the building, put
// the last known-good files back when it does not work), with the tool's own
// rules for /etc/asterisk, which another account owns.

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "guard/guard.h"
#include "guard/metrics.h"
#include "settings/settings.h"
#include "text/text.h"

namespace {

using kt::guard::Options;

// Goes to standard error, for bad arguments that have no message of their own; standard output is
// left to the report. Kept by hand, so an option added to parse() needs its entry here too.
constexpr const char* kUsage =
    "usage: kt-dahua-set-guard status|look|run|put-back|ack|metrics [--state DIR] [--id ID]\n"
    "         [--textfile-dir DIR]\n"
    "         [--package-version V --package-sha256 HEX --package-file NAME]\n"
    "         [--settings-from-stdin] [--preview] [--dry-run]\n"
    "         [--put-back-from known-good|before] [--mend-first] [--force]\n"
    "         [--accept-station] [--replace-planted]\n"
    "         [--expect-virtual N,N...] [--expect-real N,N...] [--expect-count N]\n"
    "         [--expect-realm TEXT] [--registered-realm TEXT] [--accept-realm TEXT]\n"
    "         [--run-timeout S]"
    " [--health-timeout S] [--registration-timeout S] [--lock-timeout S]\n"
    "         [--tool PATH]\n";

// Reads a comma-separated list of room numbers; one bad piece refuses the whole list. Empty text
// gives an empty list, not a failure, so a caller can state that no rooms are expected, which
// differs from not giving the option. For "12,7" the pieces start at 0 and 3, and `at` then
// becomes 5, past the size of 4, which ends the loop. Because the test is `<=`, a trailing comma
// yields one more, empty piece for the parser to judge.
std::optional<std::vector<uint16_t>> rooms(const std::string& text) {
  std::vector<uint16_t> out;
  if (text.empty()) return out;
  for (size_t at = 0; at <= text.size();) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    auto n = kt::text::parse_unsigned(std::string_view(text).substr(at, comma - at), 65535);
    if (!n) return std::nullopt;
    // The bound of 65535 given to the parser is what keeps this cast from losing digits.
    out.push_back(static_cast<uint16_t>(*n));
    at = comma + 1;
  }
  return out;
}

// Takes whole seconds up to 86400, a day. Zero is a value like others here, as callers test
// whether the optional is filled, not the number.
std::optional<std::chrono::seconds> seconds(const std::string& text) {
  auto n = kt::text::parse_unsigned(text, 86400);
  if (!n) return std::nullopt;
  return std::chrono::seconds(*n);
}

// The options after the command; nothing on a bad one, with `fault` saying
// why where the usage text would not.
std::optional<Options> parse(const std::vector<std::string>& args, kt::guard::LookOptions& look,
                             std::string& fault) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options without a value are dealt with first, so that they never swallow the argument after
    // them.
    if (a == "--mend-first" || a == "--force" || a == "--accept-station" ||
        a == "--replace-planted") {
      (a == "--force"            ? o.force
       : a == "--mend-first"     ? o.mend_first
       : a == "--accept-station" ? o.accept_station
                                 : o.replace_planted) = true;
      continue;
    }
    if (a == "--preview" || a == "--dry-run") {
      (a == "--preview" ? look.preview : look.dry_run) = true;
      continue;
    }
    if (a == "--settings-from-stdin") {
      // What the settings file is to hold: a few hundred bytes, and never
      // more than the tool would read.
      auto text = kt::read_all(0, kt::kMaxSettingsSize,
                               "is larger than " + kt::text::size_text(kt::kMaxSettingsSize) +
                                   ", which no settings file is (the tool refuses to read one)");
      // Standard input is read at once, while parsing. Filling `fault` makes main() print this
      // reason in place of the usage text.
      if (!text) {
        fault = "the settings on standard input: " + text.error();
        return std::nullopt;
      }
      look.settings = *text;
      continue;
    }
    // From here on each option needs a value. The next argument is taken as it stands, even if it
    // looks like an option: "--id --force" sets the id to "--force" and does not force anything.
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& v = args[++i];
    // Filled inside the conditions below, which test the option's name first, so only the matching
    // option parses its value. A bad value makes its condition false and falls through to the last
    // branch, the same refusal as for an unknown option.
    std::optional<std::chrono::seconds> s;
    if (a == "--state") {
      o.state = v;
    } else if (a == "--tool") {
      o.tool = v;
    } else if (a == "--id") {
      o.id = v;
    } else if (a == "--put-back-from" && (v == "known-good" || v == "before")) {
      o.put_back_from =
          v == "before" ? kt::guard::SetChoice::before : kt::guard::SetChoice::known_good;
    } else if (a == "--expect-virtual" && rooms(v)) {
      o.expect.virtual_rooms = rooms(v);
    } else if (a == "--expect-real" && rooms(v)) {
      o.expect.real_rooms = rooms(v);
    } else if (a == "--expect-count" && kt::text::parse_unsigned(v, 1'000'000)) {
      o.expect.count = *kt::text::parse_unsigned(v, 1'000'000);
    } else if (a == "--package-version") {
      look.package_version = v;
    } else if (a == "--package-sha256") {
      look.package_sha256 = v;
    } else if (a == "--package-file" && v.find('/') == std::string::npos) {
      // Only a bare file name gets here; one with a slash is refused.
      look.package_file = v;
    } else if (a == "--expect-realm") {
      o.expect.realm = v;
    } else if (a == "--registered-realm") {
      o.expect.registered_realm = v;
    } else if (a == "--accept-realm") {
      // This option adds up when repeated, whereas a repeated option elsewhere in this chain
      // replaces the earlier value.
      o.expect.accepted_realms.push_back(v);
    } else if (a == "--run-timeout" && (s = seconds(v))) {
      o.run_timeout = *s;
    } else if (a == "--health-timeout" && (s = seconds(v))) {
      o.limits.health = *s;
    } else if (a == "--registration-timeout" && (s = seconds(v))) {
      o.limits.registration = *s;
    } else if (a == "--lock-timeout" && (s = seconds(v))) {
      o.lock_wait = *s;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // The rollout that started us may go away (its operator's Ctrl-C): a run
  // under way is finished, checks and put-back included, whoever is left
  // to read the report, which is also kept on the host.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  // The minimum keeps the start of the range from passing its end when no command was given.
  std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  const std::string command = argc >= 2 ? argv[1] : "";
  // This has to come before parse(), which does not know --textfile-dir and would refuse it. Other
  // commands get an empty path, which still counts as present, so the test below passes for them
  // and the option itself is refused by parse().
  const auto textfile_dir =
      command == "metrics" ? kt::guard::take_textfile_dir(args) : std::filesystem::path();
  kt::guard::LookOptions look;
  std::string fault;
  auto options = textfile_dir ? parse(args, look, fault) : std::nullopt;
  // Checked ahead of the missing options, as a fault also leaves those empty and the usage text
  // would hide the reason.
  if (!fault.empty()) {
    std::fputs(("kt-dahua-set-guard: " + fault + "\n").c_str(), stderr);
    return kt::guard::kExitUsage;
  }
  // An acknowledgement must name the id it is for; the other commands can do without one.
  if (!options || (command == "ack" && options->id.empty())) {
    std::fputs(kUsage, stderr);
    return kt::guard::kExitUsage;
  }
  kt::guard::RealHost host(options->asterisk_dir);
  kt::guard::Report report;
  if (command == "status") {
    report = kt::guard::status(host, *options);
  } else if (command == "look") {
    report = kt::guard::look_over(host, *options, look);
  } else if (command == "run") {
    report = kt::guard::run(host, *options);
  } else if (command == "put-back") {
    report = kt::guard::put_back(host, *options);
  } else if (command == "metrics") {
    report = kt::guard::metrics(host, *options, *textfile_dir, std::time(nullptr));
  } else if (command == "ack") {
    report = kt::guard::acknowledge(*options);
  } else {
    std::fputs(kUsage, stderr);
    return kt::guard::kExitUsage;
  }
  (void)kt::write_all(1, report.json + "\n");
  // The exit code follows the report alone: failing to print it, say because the reader has gone,
  // does not turn a finished run into a failed one.
  return report.ok ? kt::guard::kExitDid : kt::guard::kExitCouldNot;
}
