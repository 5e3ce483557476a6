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
#include "text/text.h"

namespace kt::guard {
namespace {

namespace fs = std::filesystem;
using Result = tl::expected<void, std::string>;

constexpr const char* kSets = "sets";
constexpr const char* kMark = "run.mark";
constexpr const char* kPutBackMark = "put-back.mark";
constexpr const char* kReport = "last-run.json";
constexpr const char* kStation = "station";
constexpr const char* kRun = "run";

tl::unexpected<std::string> errno_failure(const std::string& what) {
  return tl::unexpected(what + ": " + describe_errno(errno));
}

tl::expected<std::string, std::string> random_suffix() {
  auto random = random_name_part(8);
  if (!random) return tl::unexpected(describe_errno(random.error()));
  return *random;
}

tl::expected<Fd, std::string> open_dir(int at, const char* name, bool make) {
  if (make && ::mkdirat(at, name, 0700) != 0 && errno != EEXIST) return errno_failure(name);
  Fd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno_failure(name);
  return fd;
}

// Removes a set's folder, which holds plain files of ours only.
void remove_set_dir(int sets, const std::string& name) {
  Fd dir(::openat(sets, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.valid()) {
    for (const AsteriskFile& file : kAsteriskFiles)
      ::unlinkat(dir.get(), std::string(file.name).c_str(), 0);
  }
  ::unlinkat(sets, name.c_str(), AT_REMOVEDIR);
}

std::string field(std::string_view line, std::string_view key) {
  return std::string(line.substr(key.size() + 1));
}

// A mark's text is ours, but its id comes from the rollout: kept on one line.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

tl::expected<StateFolder, std::string> StateFolder::open(const fs::path& path, Missing missing) {
  if (missing == Missing::make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return errno_failure(path.string());
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT && missing == Missing::absent) return StateFolder(path, Fd());
    return errno_failure(path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_failure(path.string());
  // Whoever else could change it could swap the sets that are put back.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return tl::unexpected(path.string() + " is not root's alone (mode " +
                          text::octal_mode(st.st_mode & 07777) + ", owner uid " +
                          std::to_string(st.st_uid) + "); make it root's with mode 0700");
  }
  return StateFolder(path, std::move(fd));
}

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

tl::expected<void, std::string> StateFolder::write_set(std::string_view name,
                                                       const FileSet& set) const {
  if (!fd_.valid()) return tl::unexpected(path_.string() + " is missing");
  KT_TRY_ASSIGN(auto sets, open_dir(fd_.get(), kSets, true));
  KT_TRY_ASSIGN(auto suffix, random_suffix());
  const std::string fresh = ".new-" + suffix;
  KT_TRY_ASSIGN(auto dir, open_dir(sets.get(), fresh.c_str(), true));
  for (const auto& [file_name, bytes] : set.files) {
    if (!bytes) continue;
    if (auto written = write_new_file(dir.get(), file_name, *bytes, 0600); !written) {
      remove_set_dir(sets.get(), fresh);
      return tl::unexpected(file_name + ": " + written.error());
    }
  }
  if (::fsync(dir.get()) != 0) {
    auto failed = errno_failure((path_ / kSets / fresh).string());
    remove_set_dir(sets.get(), fresh);
    return failed;
  }
  const std::string target(name);
  // Old and new change places in one step; the old one then goes.
  if (::renameat2(sets.get(), fresh.c_str(), sets.get(), target.c_str(), RENAME_EXCHANGE) == 0) {
    remove_set_dir(sets.get(), fresh);
  } else if (errno != ENOENT ||
             ::renameat(sets.get(), fresh.c_str(), sets.get(), target.c_str()) != 0) {
    auto failed = errno_failure((path_ / kSets / name).string());
    remove_set_dir(sets.get(), fresh);
    return failed;
  }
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
  auto bytes = read_all(fd.get(), 16 << 20, "too large");
  if (!bytes) return tl::unexpected((path_ / name).string() + ": " + bytes.error());
  return *bytes;
}

tl::expected<void, std::string> StateFolder::write_file(const std::string& name,
                                                        std::string_view bytes) const {
  if (!fd_.valid()) return tl::unexpected(path_.string() + " is missing");
  return replace_whole_file(fd_.get(), name, bytes, 0600, (path_ / name).string());
}

tl::expected<std::optional<RunMark>, std::string> StateFolder::read_mark() const {
  KT_TRY_ASSIGN(auto text, read_file(kMark));
  if (!text) return std::nullopt;
  RunMark mark;
  for (std::string_view line : text::Lines(*text)) {
    if (line.starts_with("id=")) mark.id = field(line, "id");
    if (line.starts_with("started=")) {
      auto n = text::parse_unsigned(line.substr(8), UINT32_MAX);
      if (n) mark.started = *n;
    }
    if (line.starts_with("stage=")) mark.stage = field(line, "stage");
    if (line.starts_with("outcome=")) mark.outcome = field(line, "outcome");
  }
  return mark;
}

tl::expected<void, std::string> StateFolder::write_mark(const RunMark& mark) const {
  return write_file(kMark, "id=" + one_line(mark.id) + "\nstarted=" + std::to_string(mark.started) +
                               "\nstage=" + one_line(mark.stage) +
                               "\noutcome=" + one_line(mark.outcome) + "\n");
}

tl::expected<void, std::string> StateFolder::remove_file(const char* name) const {
  if (!fd_.valid()) return {};
  if (::unlinkat(fd_.get(), name, 0) != 0 && errno != ENOENT)
    return errno_failure((path_ / name).string());
  if (::fsync(fd_.get()) != 0) return errno_failure(path_.string());
  return {};
}

tl::expected<void, std::string> StateFolder::remove_mark() const { return remove_file(kMark); }

tl::expected<std::optional<PutBackMark>, std::string> StateFolder::read_put_back_mark() const {
  KT_TRY_ASSIGN(auto text, read_file(kPutBackMark));
  if (!text) return std::nullopt;
  PutBackMark mark;
  for (std::string_view line : text::Lines(*text)) {
    if (line.starts_with("id=")) mark.id = field(line, "id");
    if (line.starts_with("started=")) {
      auto n = text::parse_unsigned(line.substr(8), UINT32_MAX);
      if (n) mark.started = *n;
    }
    if (line.starts_with("from=")) mark.from = field(line, "from");
  }
  return mark;
}

tl::expected<void, std::string> StateFolder::write_put_back_mark(const PutBackMark& mark) const {
  return write_file(kPutBackMark, "id=" + one_line(mark.id) +
                                      "\nstarted=" + std::to_string(mark.started) +
                                      "\nfrom=" + one_line(mark.from) + "\n");
}

tl::expected<void, std::string> StateFolder::remove_put_back_mark() const {
  return remove_file(kPutBackMark);
}

tl::expected<std::optional<std::string>, std::string> StateFolder::read_report() const {
  return read_file(kReport);
}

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

tl::expected<Fd, std::string> StateFolder::run_dir() const {
  if (!fd_.valid()) return tl::unexpected(path_.string() + " is missing");
  if (::mkdirat(fd_.get(), kRun, 0700) != 0 && errno != EEXIST)
    return errno_failure((path_ / kRun).string());
  Fd dir(::openat(fd_.get(), kRun, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno_failure((path_ / kRun).string());
  return dir;
}

tl::expected<std::optional<StationRecord>, std::string> StateFolder::read_station() const {
  KT_TRY_ASSIGN(auto text, read_file(kStation));
  if (!text) return std::nullopt;
  StationRecord record;
  bool named = false;
  for (std::string_view line : text::Lines(*text)) {
    if (line.starts_with("realm=")) {
      record.realm = field(line, "realm");
      named = true;
    }
    if (line.starts_with("recorded=")) {
      if (auto n = text::parse_unsigned(line.substr(9), UINT32_MAX)) record.recorded = *n;
    }
  }
  if (!named) return tl::unexpected((path_ / kStation).string() + " names no realm");
  return record;
}

tl::expected<void, std::string> StateFolder::write_station(const StationRecord& record) const {
  return write_file(kStation, "realm=" + one_line(record.realm) +
                                  "\nrecorded=" + std::to_string(record.recorded) + "\n");
}

}  // namespace kt::guard
