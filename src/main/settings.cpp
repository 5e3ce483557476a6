/*
 * Feeds the settings file to the JSON reader through a callback, and turns a failed open, a failed
 * read or a fault in the document into a Stop with its cause.
 */
#include "main/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "common/sys_error.h"

namespace kt {

tl::expected<Settings, Stop> load_config(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return tl::unexpected(Stop{"file kta_config.json not found", describe_errno(errno)});
  }
  ReadBytes read = [&file](char* buf, size_t size) -> tl::expected<size_t, std::string> {
    for (;;) {
      ssize_t n = ::read(file.get(), buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is simply tried again.
      if (errno != EINTR) return tl::unexpected(describe_errno(errno));
    }
  };
  auto settings = parse_settings(read);
  if (!settings) return tl::unexpected(Stop{"failed to parse kta_config.json", settings.error()});
  return *settings;
}

}  // namespace kt
