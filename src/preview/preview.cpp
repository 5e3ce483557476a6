#include "preview/preview.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <set>

#include "asterisk/file_ops.h"
#include "asterisk/file_set.h"
#include "asterisk/files.h"
#include "asterisk/wizard.h"
#include "base/expected.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/sys_error.h"
#include "base/tool_run.h"
#include "base/whole_file.h"
#include "preview/private_report.h"
#include "station/digest.h"
#include "text/text.h"

namespace kt::preview {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the tool printed, kept whole as the guard's host keeps it: far
// beyond what the largest building prints (about 35 MB), as its lists come
// last.
constexpr size_t kMaxToolOutput = 128 << 20;

// The child's report holds the tool's two outputs and the three files it
// wrote, each within its limit, and a few short fields.
constexpr size_t kMaxReport =
    2 * kMaxToolOutput + kAsteriskFiles.size() * kMaxAsteriskFileSize + (1 << 20);

// In the child: a world of its own, the tool's run in it, what it wrote.
[[noreturn]] void run_privately(const Options& options, int lock_fd, int out_fd) {
  auto fail = [&](const std::string& why) {
    (void)write_all(out_fd, failure_report(why));
    ::_exit(1);
  };
  auto private_tmpfs = [&](const fs::path& where, const char* mode) {
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, mode) != 0)
      fail("cannot mount a private " + where.string() + ": " + describe_errno(errno));
  };
  // Opened before the private folders hide it, wherever it is (/tmp, say).
  Fd tool(::open(options.tool.c_str(), O_PATH | O_CLOEXEC));
  if (!tool.valid()) fail("cannot start " + options.tool.string() + ": " + describe_errno(errno));
  if (::unshare(CLONE_NEWNS) != 0)
    fail("cannot make a mount namespace of its own: " + describe_errno(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("cannot make its mounts private: " + describe_errno(errno));
  private_tmpfs(options.asterisk_dir, "mode=0755");
  if (options.settings) {
    private_tmpfs(options.settings_path.parent_path(), "mode=0700");
    Fd folder(
        ::open(options.settings_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto laid = folder.valid() ? write_new_file(folder.get(), options.settings_path.filename(),
                                                *options.settings, 0600)
                               : tl::unexpected(describe_errno(errno));
    if (!laid) fail("cannot lay out the settings: " + laid.error());
  }
  private_tmpfs("/tmp", "mode=0700");
  // The restart command does nothing; PATH finds it first.
  if (::mkdir("/tmp/work", 0700) != 0 || ::mkdir("/tmp/bin", 0755) != 0 ||
      ::symlink("/bin/true", "/tmp/bin/sudo") != 0) {
    fail("cannot lay out its working folder: " + describe_errno(errno));
  }
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (std::string("/tmp/bin:") + (path != nullptr ? path : "/usr/bin:/bin")).c_str(),
           1);

  Fd work(::open("/tmp/work", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!work.valid()) fail("cannot lay out its working folder: " + describe_errno(errno));
  ToolJob job;
  job.argv = {options.tool.string()};
  job.program = "/proc/self/fd/" + std::to_string(tool.get());
  job.workdir = work.get();
  job.lock_fd = lock_fd;
  job.limit = options.timeout;
  job.output_limit = kMaxToolOutput;
  job.too_large = "it is larger than " + text::size_text(kMaxToolOutput);
  // All read back before the report begins: output that cannot be read
  // whole is the preview's failure, never a run's word.
  auto ran = run_tool(job);
  if (!ran) fail(ran.error());
  PrivateRun run;
  run.status = ran->status;
  if (ran->ended_by_us) {
    run.failure = "kt-dahua-set " + ran->ending();
  } else if (!ran->status) {
    run.failure = "kt-dahua-set was " + ran->ending();
  }
  run.out = std::move(ran->out);
  run.err = std::move(ran->err);
  auto written = read_installed_set(options.asterisk_dir);
  if (!written) fail("cannot read back what the tool wrote: " + written.error().description);
  run.written = std::move(*written);
  (void)write_all(out_fd, run_report(run));
  ::_exit(0);
}

// The apartments a wizard file's sections stand for ("kv_7#99" is 7#99),
// and how many sections were left out.
std::pair<std::vector<std::string>, size_t> apartments_of(const std::optional<std::string>& wizard,
                                                          size_t limit = kMaxApartmentSections) {
  std::vector<std::string> out;
  if (!wizard) return {out, 0};
  ApartmentSections sections = apartment_sections(*wizard, limit);
  out.reserve(sections.names.size());
  for (const std::string& section : sections.names) out.push_back(section.substr(3));
  return {out, sections.beyond};
}

std::vector<std::string> missing_from(const std::vector<std::string>& these,
                                      const std::vector<std::string>& others) {
  const std::set<std::string> known(others.begin(), others.end());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& a : these) {
    if (!known.contains(a) && seen.insert(a).second) out.push_back(a);
  }
  return out;
}

// Reading takes a file for passwords that others have access to, but a run
// refuses to install over it, in these words.
tl::expected<void, std::string> refused_by_a_run(const fs::path& asterisk_dir) {
  auto folder = open_folder(asterisk_dir);
  if (!folder)
    return tl::unexpected("cannot read " + asterisk_dir.string() + ": " + folder.error());
  for (const AsteriskFile& file : kAsteriskFiles) {
    if (file.secrecy != Secrecy::secret) continue;
    const std::string name(file.name);
    const std::string shown = (asterisk_dir / name).string();
    auto target = find_target(folder->get(), name, file.secrecy, shown);
    if (!target) return tl::unexpected("cannot install " + shown + ": " + target.error());
  }
  return {};
}

}  // namespace

json_out::Object Preview::json() const {
  json_out::Object out;
  if (status) {
    out.add("status", static_cast<int64_t>(*status));
  } else {
    out.add_null("status");
  }
  if (!failure.empty()) out.add("failure", failure);
  if (lists.virtual_rooms) out.add_json("virtual", json_out::numbers(*lists.virtual_rooms));
  if (lists.real_rooms) out.add_json("real", json_out::numbers(*lists.real_rooms));
  if (realm) out.add("realm", *realm);
  out.add_json("added", json_out::strings(added)).add_json("removed", json_out::strings(removed));
  if (installed_beyond != 0)
    out.add("installed_sections_beyond", static_cast<int64_t>(installed_beyond));
  if (written_beyond != 0) out.add("written_sections_beyond", static_cast<int64_t>(written_beyond));
  out.add_json("changed", json_out::strings(changed))
      .add_json("unchanged", json_out::strings(unchanged))
      .add("would_change", would_change());
  return out;
}

tl::expected<Preview, std::string> preview(const Options& options) {
  std::optional<HostLock> own_lock;
  int lock_fd = options.lock_fd;
  if (lock_fd < 0) {
    auto lock = take_host_lock(std::chrono::milliseconds(0), options.lock_dir);
    if (!lock) {
      return tl::unexpected(
          (lock.error().held ? "another run is in progress: " : "cannot take the host's lock: ") +
          lock.error().cause);
    }
    own_lock = std::move(*lock);
    lock_fd = own_lock->fd();
  }
  // The installed settings, judged by the run's rules: a file that others
  // may read or replace fails every run, so it fails the preview too.
  if (!options.settings) {
    if (auto refused = settings_access_fault(options.settings_path)) {
      Preview p;
      p.status = 101;  // the run's fatal stop
      p.failure = refused->message + ": " + refused->cause;
      return p;
    }
  }
  auto installed = read_installed_set(options.asterisk_dir);
  if (!installed) return tl::unexpected(installed.error().description);
  KT_TRY(refused_by_a_run(options.asterisk_dir));

  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return tl::unexpected(describe_errno(errno));
  Fd reader(fds[0]);
  Fd writer(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected("cannot start the preview: " + describe_errno(errno));
  if (pid == 0) {
    reader = Fd();
    run_privately(options, lock_fd, writer.get());
  }
  writer = Fd();
  auto report = read_all(reader.get(), kMaxReport,
                         "the preview's report is larger than " + text::size_text(kMaxReport));
  int child_status = 0;
  while (::waitpid(pid, &child_status, 0) < 0 && errno == EINTR) {
  }
  if (!report) return tl::unexpected(report.error());

  auto run = read_report(*report);
  if (!run) return tl::unexpected(run.error());
  // Only a whole report from a child that ended well is judged.
  if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0)
    return tl::unexpected(std::string("the preview's report is incomplete"));
  return judge(*installed, run->written, run->status, std::move(run->failure), run->out, run->err,
               options.installed_limit);
}

Preview judge(const FileSet& installed, const FileSet& written, std::optional<int> status,
              std::string failure, std::string_view out, std::string_view err,
              std::optional<size_t> installed_limit, size_t bound) {
  Preview p;
  p.status = status;
  p.failure = std::move(failure);
  if (p.failure.empty() && !p.ran()) {
    // The tool's own words, as a run would have printed them.
    p.failure = std::string(err);
    while (!p.failure.empty() && p.failure.back() == '\n') p.failure.pop_back();
  }
  p.lists = tool::printed_lists(out);
  p.realm = digest::printed_realm(out);
  if (!p.ran()) return p;
  // Looked at where they are: a copy of a swollen file would double what
  // the preview holds.
  static const std::optional<std::string> kAbsent;
  auto file_of = [](const FileSet& set, std::string_view name) -> const auto& {
    auto it = set.files.find(name);
    return it == set.files.end() ? kAbsent : it->second;
  };
  for (const AsteriskFile& file : kAsteriskFiles) {
    const std::string name(file.name);
    (file_of(written, name) == file_of(installed, name) ? p.unchanged : p.changed).push_back(name);
  }
  const auto [after, written_beyond] = apartments_of(file_of(written, kWizardFile), bound);
  // What the caller knows the building holds, or the station's records,
  // bounds what is kept of the installed file: more sections there were put
  // there by someone else, and are only counted.
  p.installed_limit =
      installed_limit ? std::max(*installed_limit, after.size() + written_beyond) : bound;
  const auto [before, installed_beyond] =
      apartments_of(file_of(installed, kWizardFile), p.installed_limit);
  p.added = missing_from(after, before);
  p.removed = missing_from(before, after);
  p.installed_beyond = installed_beyond;
  p.written_beyond = written_beyond;
  return p;
}

}  // namespace kt::preview
