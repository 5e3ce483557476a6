// kt-dahua-set: makes this Asterisk host the SIP bridge between the
// building's Dahua door station and the cloud intercom service, in one run.
//
// This file is the run from start to end, and the one place where failures
// become exit statuses: 101 for a fatal stop, 1 for a returned failure.

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "asterisk/install.h"
#include "base/build_info.h"
#include "base/console.h"
#include "driver/extract_rooms.h"
#include "driver/restart.h"
#include "settings/settings.h"

namespace kt {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitFatal = 101;

int fatal_stop(Console& err, const Stop& stop) {
  (void)err.write(stop.message + ": " + stop.cause + "\n");
  return kExitFatal;
}

int returned_failure(Console& err, const Failure& failure) {
  (void)err.write("error: " + failure.description + "\n");
  return kExitFailure;
}

std::string list_form(const std::vector<uint16_t>& rooms) {
  std::string text = "[";
  for (size_t i = 0; i < rooms.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(rooms[i]);
  }
  return text + "]";
}

int run(Console& out, Console& err) {
  auto say = [&out](const std::string& text) -> tl::expected<void, Stop> {
    if (auto written = out.write(text); !written)
      return tl::unexpected(output_stop(written.error()));
    return {};
  };

  if (auto s = say(std::string("Start Dahua config script Version:") + version + "\n"); !s)
    return fatal_stop(err, s.error());
  auto settings = load_config();
  if (!settings) return fatal_stop(err, settings.error());

  auto rooms = extract_rooms(settings->config, out, err);
  if (!rooms) return fatal_stop(err, rooms.error());
  if (auto s = say("Дилплан виртуальный:\n" + list_form(rooms->virtual_rooms) + "\n" +
                   "Дилплан реальный:\n" + list_form(rooms->real_rooms) + "\n");
      !s) {
    return fatal_stop(err, s.error());
  }

  if (auto written = write_asterisk_config(settings->config, *rooms, settings->writer); !written) {
    return returned_failure(err, written.error());
  }
  if (auto restarted = restart_pbx(); !restarted) return returned_failure(err, restarted.error());

  if (auto s = say("Done!\n"); !s) return fatal_stop(err, s.error());
  return 0;
}

}  // namespace
}  // namespace kt

int main() {
  // A vanished reader of our output must be a failed write, not a killing signal.
  std::signal(SIGPIPE, SIG_IGN);
  kt::FdConsole out(1);
  kt::FdConsole err(2);
  return kt::run(out, err);
}
