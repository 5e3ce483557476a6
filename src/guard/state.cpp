/*
 * Keeps the guard's records and its copies of the Asterisk files on disk, all reached from one
 * descriptor that StateFolder::open has checked. Sets are folders, built under a temporary name
 * and then renamed into place; marks and records are small JSON files that pass through
 * read_record and write_record, with the field helpers turning members into typed values. On a
 * folder opened as absent the descriptor is empty: reads then give none, writes fail and removals
 * succeed. Nothing here takes a lock, so callers that must not interleave hold the host's lock
 * themselves, as the run does.
 */
#include "guard/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "asterisk/files.h"
#include "base/expected.h"
#include "base/sys_error.h"
#include "base/whole_file.h"
#include "settings/json.h"
#include "text/text.h"

namespace kt::guard {
namespace {

namespace fs = std::filesystem;
using Result = tl::expected<void, std::string>;

// Names within the state folder: "sets" and "run" are folders, the rest plain files. Renaming one
// orphans what hosts already hold, and a put-back cut short under the old mark would go unseen.
constexpr const char* kSets = "sets";
constexpr const char* kMark = "run.mark";
constexpr const char* kPutBackMark = "put-back.mark";
constexpr const char* kReport = "last-run.json";
constexpr const char* kStation = "station";
constexpr const char* kSync = "last-sync.json";
constexpr const char* kRun = "run";

// Reads errno when called, so it must come before any cleanup or other system call that could
// overwrite it.
tl::unexpected<std::string> errno_failure(const std::string& what) {
  return tl::unexpected(what + ": " + describe_errno(errno));
}

// Gives each new set a folder name of its own. open_dir accepts a folder that already exists, so a
// fixed name could mix in files left by a write that was cut short.
tl::expected<std::string, std::string> random_suffix() {
  auto random = random_name_part(8);
  if (!random) return tl::unexpected(describe_errno(random.error()));
  return *random;
}

// With `make`, an existing entry is no error: the openat after it decides, and refuses a plain
// file or a symlink of that name.
tl::expected<Fd, std::string> open_dir(int at, const char* name, bool make) {
  if (make && ::mkdirat(at, name, 0700) != 0 && errno != EEXIST) return errno_failure(name);
  Fd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno_failure(name);
  return fd;
}

// Removes a set's folder, which holds plain files of ours only.
void remove_set_dir(int sets, const std::string& name) {
  // Failures are ignored, as this is only cleanup. The folder itself goes only once it is empty,
  // so a file not listed in kAsteriskFiles keeps it in place.
  Fd dir(::openat(sets, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.valid()) {
    for (const AsteriskFile& file : kAsteriskFiles)
      ::unlinkat(dir.get(), std::string(file.name).c_str(), 0);
  }
  ::unlinkat(sets, name.c_str(), AT_REMOVEDIR);
}

// A record as a release before wrote it: key=value lines, each value text.
Fields legacy_fields(std::string_view text) {
  // The first '=' splits the line, so "outcome=a=b" gives the key "outcome" and the value "a=b".
  // Lines without one are passed over, and a repeated key keeps its last value. Empty text gives
  // no fields, which is not an error.
  Fields fields;
  for (std::string_view line : text::Lines(text)) {
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos)
      fields[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  return fields;
}

// Reads one flat JSON object. A fault anywhere, including in what follows the closing brace, fails
// the whole record rather than returning the members read so far. A repeated key keeps its last
// value.
tl::expected<Fields, std::string> json_fields(std::string_view text) {
  json::Reader in(text);
  Fields fields;
  auto opener = in.open_document("a record");
  if (!opener) return tl::unexpected(opener.error());
  if (*opener != '{') return tl::unexpected(std::string("not an object"));
  in.advance();
  if (!in.close_if_empty('}')) {
    for (;;) {
      auto key = in.member_key();
      if (!key) return tl::unexpected(key.error());
      in.skip_white_space();
      // The value's first character picks its type. Nulls, arrays and objects are skipped without
      // being stored, so a member of such a kind does not make the record unreadable; to the field
      // helpers it looks missing.
      const int c = in.peek();
      if (c == '"') {
        auto value = in.string_value();
        if (!value) return tl::unexpected(value.error());
        fields[*key] = std::move(*value);
      } else if (c == 't' || c == 'f') {
        auto value = in.boolean_value();
        if (!value) return tl::unexpected(value.error());
        fields[*key] = *value;
      } else if (c == '-' || text::is_digit(c)) {
        auto value = in.count_value();
        if (!value) return tl::unexpected(value.error());
        fields[*key] = *value;
      } else if (auto skipped = in.skip_value(); !skipped) {
        return tl::unexpected(skipped.error());
      }
      auto closed = in.closes_after_element('}');
      if (!closed) return tl::unexpected(closed.error());
      if (*closed) break;
    }
  }
  if (auto end = in.close_document(); !end) return tl::unexpected(end.error());
  return fields;
}

// A missing member and one of another type both read as "". A caller that must tell missing from
// empty has to look in the fields itself, as read_station does.
std::string text_field(const Fields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return "";
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return "";
}

// A count, or the digits a key=value record held; 0 when neither.
int64_t count_field(const Fields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return 0;
  if (const auto* n = std::get_if<int64_t>(&it->second)) return *n;
  // legacy_fields stores every value as text, so "started=1700000000" arrives here as digits and
  // still reads as 1700000000. Text that does not parse gives 0.
  if (const auto* text = std::get_if<std::string>(&it->second))
    return text::parse_count(*text).value_or(0);
  return 0;
}

// Only a JSON boolean counts. The text "true" from a key=value record reads as false, so a
// doubtful record never shows as passed.
bool flag_field(const Fields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return false;
  const auto* flag = std::get_if<bool>(&it->second);
  return flag != nullptr && *flag;
}

}  // namespace

tl::expected<StateFolder, std::string> StateFolder::open(const fs::path& path, Missing missing) {
  // An existing folder is left as it is, mode included; the checks below decide whether it will
  // do.
  if (missing == Missing::make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return errno_failure(path.string());
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT && missing == Missing::absent) return StateFolder(path, Fd());
    return errno_failure(path.string());
  }
  struct stat st {};
  // Checked on the open descriptor, not on the path, so the folder judged is the very one used
  // afterwards, even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd.get(), &st) != 0) return errno_failure(path.string());
  // Whoever else could change it could swap the sets that are put back.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    // The mask 022 is write access for group and others: mode 0755 passes, while 0775 leaves 020
    // and is refused.
    return tl::unexpected(path.string() + " is not root's alone (mode " +
                          text::octal_mode(st.st_mode & 07777) + ", owner uid " +
                          std::to_string(st.st_uid) + "); make it root's with mode 0700");
  }
  return StateFolder(path, std::move(fd));
}

// None means there is no such set. A set that exists has an entry for each file in kAsteriskFiles,
// empty where the file is absent, so callers can tell "no copy kept" from "this file was not
// there".
tl::expected<std::optional<FileSet>, std::string> StateFolder::read_set(
    std::string_view name) const {
  if (!fd_.valid()) return std::nullopt;
  // Reading makes nothing: no sets folder, no set.
  Fd sets(::openat(fd_.get(), kSets, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sets.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return errno_failure((path_ / kSets).string());
  }
  Fd dir(::openat(sets.get(), std::string(name).c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return errno_failure((path_ / kSets / name).string());
  }
  FileSet set;
  for (const AsteriskFile& file : kAsteriskFiles) {
    const std::string file_name(file.name);
    Fd fd(::openat(dir.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      // Only a missing file may count as absent. Any other failure ends the read, or a put-back
      // could take an unreadable file for one the building never had.
      if (errno != ENOENT) return errno_failure((path_ / kSets / name / file_name).string());
      set.files[file_name] = std::nullopt;
      continue;
    }
    auto bytes = read_all(fd.get(), kMaxAsteriskFileSize, "larger than any Asterisk file");
    if (!bytes)
      return tl::unexpected((path_ / kSets / name / file_name).string() + ": " + bytes.error());
    set.files[file_name] = std::move(*bytes);
  }
  return set;
}

// Order matters here: the files are written and the new folder synced before it takes the set's
// name, so a failure up to then leaves the old set untouched.
tl::expected<void, std::string> StateFolder::write_set(std::string_view name,
                                                       const FileSet& set) const {
  if (!fd_.valid()) return tl::unexpected(path_.string() + " is missing");
  KT_TRY_ASSIGN(auto sets, open_dir(fd_.get(), kSets, true));
  KT_TRY_ASSIGN(auto suffix, random_suffix());
  const std::string fresh = ".new-" + suffix;
  KT_TRY_ASSIGN(auto dir, open_dir(sets.get(), fresh.c_str(), true));
  for (const auto& [file_name, bytes] : set.files) {
    // An absent file is left out of the folder, and read_set turns that gap back into an empty
    // entry, so the set reads back as it was given.
    if (!bytes) continue;
    if (auto written = write_new_file(dir.get(), file_name, *bytes, 0600); !written) {
      remove_set_dir(sets.get(), fresh);
      return tl::unexpected(file_name + ": " + written.error());
    }
  }
  if (::fsync(dir.get()) != 0) {
    // The message is built before the cleanup, whose own system calls may change errno.
    auto failed = errno_failure((path_ / kSets / fresh).string());
    remove_set_dir(sets.get(), fresh);
    return failed;
  }
  const std::string target(name);
  // Old and new change places in one step; the old one then goes.
  if (::renameat2(sets.get(), fresh.c_str(), sets.get(), target.c_str(), RENAME_EXCHANGE) == 0) {
    // After the exchange the temporary name holds the old set, so this removes the old files, not
    // the new ones. ENOENT below means that no set had the name yet, and a plain rename is enough.
    remove_set_dir(sets.get(), fresh);
  } else if (errno != ENOENT ||
             ::renameat(sets.get(), fresh.c_str(), sets.get(), target.c_str()) != 0) {
    auto failed = errno_failure((path_ / kSets / name).string());
    remove_set_dir(sets.get(), fresh);
    return failed;
  }
  // Makes the change of names itself last through a power cut. A failure here is reported although
  // the new set already stands under its name.
  if (::fsync(sets.get()) != 0) return errno_failure((path_ / kSets).string());
  return {};
}

tl::expected<std::optional<std::string>, std::string> StateFolder::read_file(
    const std::string& name) const {
  if (!fd_.valid()) return std::nullopt;
  Fd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return errno_failure((path_ / name).string());
  }
  // The limit is 16 << 20 bytes, 16 MiB, for a record or report alike.
  auto bytes = read_all(fd.get(), 16 << 20, "too large");
  if (!bytes) return tl::unexpected((path_ / name).string() + ": " + bytes.error());
  return *bytes;
}

// Unlike a read, a write to an absent folder is an error: the caller must learn that nothing was
// kept.
tl::expected<void, std::string> StateFolder::write_file(const std::string& name,
                                                        std::string_view bytes) const {
  if (!fd_.valid()) return tl::unexpected(path_.string() + " is missing");
  return replace_whole_file(fd_.get(), name, bytes, 0600, (path_ / name).string());
}

tl::expected<std::optional<Fields>, std::string> StateFolder::read_record(const char* name) const {
  KT_TRY_ASSIGN(auto text, read_file(name));
  if (!text) return std::nullopt;
  // The first character that is not white space picks the format: '{' means JSON, anything else
  // key=value lines. An empty file therefore gives a record with no fields, not none. Broken JSON
  // is an error and is not tried as key=value.
  const size_t first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*text)[first] != '{') return legacy_fields(*text);
  auto fields = json_fields(*text);
  if (!fields) return tl::unexpected((path_ / name).string() + ": " + fields.error());
  return *fields;
}

// Writes JSON whatever format the file had, so a key=value record is converted the first time it
// is written again.
tl::expected<void, std::string> StateFolder::write_record(const char* name,
                                                          const json_out::Object& record) const {
  return write_file(name, record.text() + "\n");
}

tl::expected<std::optional<RunMark>, std::string> StateFolder::read_mark() const {
  KT_TRY_ASSIGN(auto fields, read_record(kMark));
  if (!fields) return std::nullopt;
  return RunMark{text_field(*fields, "id"), count_field(*fields, "started"),
                 text_field(*fields, "stage"), text_field(*fields, "outcome")};
}

// The run writes this as "running" before it starts the tool and again as "ended" with the
// outcome. A mark still at "running" thus shows a run that did not reach its end.
tl::expected<void, std::string> StateFolder::write_mark(const RunMark& mark) const {
  json_out::Object record;
  record.add("id", mark.id).add("started", mark.started).add("stage", mark.stage);
  record.add("outcome", mark.outcome);
  return write_record(kMark, record);
}

// A file already gone counts as removed. The sync makes the removal last: a put-back mark that
// returned after a crash would have the next run put that set in again.
tl::expected<void, std::string> StateFolder::remove_file(const char* name) const {
  if (!fd_.valid()) return {};
  if (::unlinkat(fd_.get(), name, 0) != 0 && errno != ENOENT)
    return errno_failure((path_ / name).string());
  if (::fsync(fd_.get()) != 0) return errno_failure(path_.string());
  return {};
}

tl::expected<void, std::string> StateFolder::remove_mark() const { return remove_file(kMark); }

// The run takes a `from` other than "before" as the known-good set, so a mark without that member
// leads there too.
tl::expected<std::optional<PutBackMark>, std::string> StateFolder::read_put_back_mark() const {
  KT_TRY_ASSIGN(auto fields, read_record(kPutBackMark));
  if (!fields) return std::nullopt;
  return PutBackMark{text_field(*fields, "id"), count_field(*fields, "started"),
                     text_field(*fields, "from")};
}

tl::expected<void, std::string> StateFolder::write_put_back_mark(const PutBackMark& mark) const {
  json_out::Object record;
  record.add("id", mark.id).add("started", mark.started).add("from", mark.from);
  return write_record(kPutBackMark, record);
}

tl::expected<std::optional<SyncRecord>, std::string> StateFolder::read_sync() const {
  KT_TRY_ASSIGN(auto fields, read_record(kSync));
  if (!fields) return std::nullopt;
  return SyncRecord{count_field(*fields, "looked"), flag_field(*fields, "passed"),
                    text_field(*fields, "by"), text_field(*fields, "cause")};
}

tl::expected<void, std::string> StateFolder::write_sync(const SyncRecord& record) const {
  json_out::Object out;
  out.add("looked", record.looked).add("passed", record.passed).add("by", record.by);
  // An empty cause is left out, and read_sync gives "" for it again.
  if (!record.cause.empty()) out.add("cause", record.cause);
  return write_record(kSync, out);
}

tl::expected<void, std::string> StateFolder::remove_put_back_mark() const {
  return remove_file(kPutBackMark);
}

tl::expected<std::optional<std::string>, std::string> StateFolder::read_report() const {
  return read_file(kReport);
}

// The name may be a path below the folder, as set_time passes "sets/known-good". The time is in
// whole seconds, and a symlink as the last part is looked at itself, not followed.
tl::expected<std::optional<int64_t>, std::string> StateFolder::modified(
    const std::string& name) const {
  if (!fd_.valid()) return std::nullopt;
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return errno_failure((path_ / name).string());
  }
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

tl::expected<std::optional<int64_t>, std::string> StateFolder::set_time(
    std::string_view name) const {
  // A set's folder is filled before it takes its name: its files' last
  // write is when it was recorded.
  return modified(std::string(kSets) + "/" + std::string(name));
}

tl::expected<std::optional<int64_t>, std::string> StateFolder::report_time() const {
  return modified(kReport);
}

tl::expected<void, std::string> StateFolder::write_report(const std::string& json) const {
  return write_file(kReport, json + "\n");
}

// The caller owns the descriptor, which the run hands to the tool as its working folder. What an
// earlier run left inside is not cleared.
tl::expected<Fd, std::string> StateFolder::run_dir() const {
  if (!fd_.valid()) return tl::unexpected(path_.string() + " is missing");
  if (::mkdirat(fd_.get(), kRun, 0700) != 0 && errno != EEXIST)
    return errno_failure((path_ / kRun).string());
  Fd dir(::openat(fd_.get(), kRun, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno_failure((path_ / kRun).string());
  return dir;
}

tl::expected<std::optional<StationRecord>, std::string> StateFolder::read_station() const {
  KT_TRY_ASSIGN(auto fields, read_record(kStation));
  if (!fields) return std::nullopt;
  // A record without a realm is an error rather than a station with an empty name. The run's
  // record_station then writes the record anew and reports it as "recorded", not "restored".
  if (!fields->contains("realm"))
    return tl::unexpected((path_ / kStation).string() + " names no realm");
  return StationRecord{text_field(*fields, "realm"), count_field(*fields, "recorded")};
}

tl::expected<void, std::string> StateFolder::write_station(const StationRecord& record) const {
  json_out::Object out;
  out.add("realm", record.realm).add("recorded", record.recorded);
  return write_record(kStation, out);
}

}  // namespace kt::guard
