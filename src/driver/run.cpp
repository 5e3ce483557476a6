/*
 * Drives the whole job in a fixed order: banner, lock, settings, station records, printed lists,
 * configuration files, restart, closing line. Each step runs only if the one before it succeeded,
 * and the first failure is written to `err` and becomes the exit status. Reading and printing come
 * before the first file is written, so a bad record or a lost output leaves the PBX untouched.
 */
#include "driver/run.h"

#include <string>

#include "base/build_info.h"
#include "base/console_output.h"
#include "base/console_texts.h"
#include "driver/station_source.h"
#include "rooms/extract.h"

namespace kt {
namespace {

int fatal_stop(Console& err, const Stop& stop) {
  (void)err.write(stop.message + ": " + stop.cause + "\n");
  return kExitFatal;
}

int returned_failure(Console& err, const Failure& failure) {
  (void)err.write("error: " + failure.description + "\n");
  return kExitFailure;
}

}  // namespace

int run(const RunEnvironment& env, Console& out, Console& err) {
  auto say = [&out](const std::string& text) -> tl::expected<void, Stop> {
    if (auto written = out.write(text); !written)
      return tl::unexpected(output_stop(written.error()));
    return {};
  };

  if (auto s = say(std::string(texts::kBanner) + version + "\n"); !s)
    return fatal_stop(err, s.error());
  // Before the door station is asked: a second run touches nothing.
  auto lock = take_run_lock(env.lock_dir);
  if (!lock) return fatal_stop(err, lock.error());
  // The lock is a local of this function, so it stays held through the installation and the
  // restart until the run returns.
  auto settings = load_config(env.settings);
  if (!settings) return fatal_stop(err, settings.error());

  StationSource station(settings->config, env.client, err);
  auto rooms = extract_rooms(station, out);
  if (!rooms) return fatal_stop(err, rooms.error());
  if (auto s = tool::print_lists(out, rooms->virtual_rooms, rooms->real_rooms); !s)
    return fatal_stop(err, output_stop(s.error()));

  // From here on failures end with 1 instead of 101, and files may already have been replaced.
  if (auto written = write_asterisk_config(settings->config, *rooms, settings->writer, env.pbx);
      !written) {
    return returned_failure(err, written.error());
  }
  if (auto restarted = restart_pbx(env.restart); !restarted) {
    return returned_failure(err, restarted.error());
  }

  // Comes after the restart, so a failed write here gives 101 although the work is done.
  if (auto s = say(std::string(texts::kDone)); !s) return fatal_stop(err, s.error());
  return kExitDone;
}

}  // namespace kt
