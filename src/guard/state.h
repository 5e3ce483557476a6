#pragma once

// The guard's own folder on the host (/var/lib/kt-dahua-set): root's alone.
// It holds the sets of Asterisk files it keeps, the mark of a run in
// progress, the report of the last run, what the last sync concluded and the
// building's door station.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "asterisk/file_set.h"
#include "base/fd.h"
#include "text/json_out.h"

namespace kt::guard {

inline constexpr const char* kStateDir = "/var/lib/kt-dahua-set";

// The two sets a building has: the files as they were before the last run,
// and those of the last run after which the building worked.
inline constexpr std::string_view kBeforeSet = "before";
inline constexpr std::string_view kKnownGoodSet = "known-good";

// A run's mark, left until the rollout that started it has seen its end.
struct RunMark {
  std::string id;
  int64_t started = 0;  // seconds since the epoch
  std::string stage;    // "running", or "ended" once the guard has finished it
  std::string outcome;  // how it ended, in a few words
};

// What identifies the building's door station, recorded by the first run
// that passed the building's checks, as SSH keeps a host's key: its Digest
// realm names the station's serial.
struct StationRecord {
  std::string realm;
  int64_t recorded = 0;  // seconds since the epoch
};

// What the last sync of the building concluded, whether it ran the tool or
// not: a look that previewed a run and found nothing to change on a working
// building passed; so did a run that passed its checks. Anything else
// failed, with its cause. What the alerts judge: a run is rare, a sync
// nightly.
struct SyncRecord {
  int64_t looked = 0;  // seconds since the epoch
  bool passed = false;
  std::string by;     // "look" or "run"
  std::string cause;  // why it did not pass
};

// A put-back under way: its mark is left from before the first file is
// replaced until all of them are, so that one cut short is seen and done again.
struct PutBackMark {
  std::string id;       // the rollout's, as the command was given it
  int64_t started = 0;  // seconds since the epoch
  std::string from;     // the set being put back: "known-good" or "before"
};

// A record's members by name.
using Field = std::variant<std::string, int64_t, bool>;
using Fields = std::map<std::string, Field, std::less<>>;

class StateFolder {
 public:
  // What a missing folder becomes: made (mode 0700), or one that holds
  // nothing and is not made, for the commands that only look.
  enum class Missing { make, absent };

  // Opens the folder by its name once; everything below it is reached from
  // that descriptor. One that another account could change is refused.
  static tl::expected<StateFolder, std::string> open(const std::filesystem::path& path,
                                                     Missing missing = Missing::make);

  tl::expected<std::optional<FileSet>, std::string> read_set(std::string_view name) const;
  // Replaces the named set whole: a reader sees the old set or the new one.
  tl::expected<void, std::string> write_set(std::string_view name, const FileSet& set) const;

  tl::expected<std::optional<RunMark>, std::string> read_mark() const;
  tl::expected<void, std::string> write_mark(const RunMark& mark) const;
  tl::expected<void, std::string> remove_mark() const;

  tl::expected<std::optional<StationRecord>, std::string> read_station() const;
  tl::expected<void, std::string> write_station(const StationRecord& record) const;
  tl::expected<std::optional<SyncRecord>, std::string> read_sync() const;
  tl::expected<void, std::string> write_sync(const SyncRecord& record) const;
  tl::expected<std::optional<PutBackMark>, std::string> read_put_back_mark() const;
  tl::expected<void, std::string> write_put_back_mark(const PutBackMark& mark) const;
  tl::expected<void, std::string> remove_put_back_mark() const;

  // The last run's report, as JSON text.
  tl::expected<std::optional<std::string>, std::string> read_report() const;
  // When the named set was recorded and when the last run's report was
  // written (seconds since the epoch); none when there is none.
  tl::expected<std::optional<int64_t>, std::string> set_time(std::string_view name) const;
  tl::expected<std::optional<int64_t>, std::string> report_time() const;
  tl::expected<void, std::string> write_report(const std::string& json) const;

  // The tool's working folder, made if missing, by descriptor.
  tl::expected<Fd, std::string> run_dir() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  StateFolder(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  tl::expected<std::optional<std::string>, std::string> read_file(const std::string& name) const;
  tl::expected<void, std::string> write_file(const std::string& name, std::string_view bytes) const;
  // The marks and records: each one JSON object of strings, counts and
  // booleans, through one reader and one writer.
  tl::expected<std::optional<Fields>, std::string> read_record(const char* name) const;
  tl::expected<void, std::string> write_record(const char* name,
                                               const json_out::Object& record) const;
  tl::expected<void, std::string> remove_file(const char* name) const;
  tl::expected<std::optional<int64_t>, std::string> modified(const std::string& name) const;

  // The name the command was given, for messages only.
  std::filesystem::path path_;
  Fd fd_;  // none: a missing folder opened with Missing::absent
};

}  // namespace kt::guard
