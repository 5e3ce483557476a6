// Preloaded into the tool by the interruption and race tests: before one
// chosen call it leaves a mark file and waits until the test has done its
// part (sent a signal, swapped a name) and removed the mark, then lets the
// call go on. The tool is thus held at an exact step.
//
//   KT_HOLD_AT=renameat:2   before the second renameat() (likewise unlink)
//   KT_HOLD_AT=name:5       before the fifth call of any kind that looks up
//                           a name of the Asterisk folder ("*.conf*"), with
//                           the call and its name written into the mark
//   KT_HOLD_MARK=/tmp/x/held LD_PRELOAD=.../libkt_interrupt_shim.so

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int& calls_of(const char* kind) {
  static int renameat_calls = 0;
  static int unlink_calls = 0;
  static int name_calls = 0;
  if (std::strcmp(kind, "renameat") == 0) return renameat_calls;
  if (std::strcmp(kind, "unlink") == 0) return unlink_calls;
  return name_calls;
}

bool names_asterisk_file(const char* path) {
  return path != nullptr && std::strstr(path, ".conf") != nullptr;
}

void hold(const std::string& what) {
  const char* mark = std::getenv("KT_HOLD_MARK");
  if (mark == nullptr) return;
  int fd = ::open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, what.data(), what.size());
    ::close(fd);
  }
  // Ten seconds at most: a test that never comes must not hang the tool.
  const timespec tick{0, 10'000'000};
  for (int i = 0; i < 1000 && ::access(mark, F_OK) == 0; ++i) ::nanosleep(&tick, nullptr);
}

// Counts the call and holds it if it is the one KT_HOLD_AT names.
void maybe_hold(const char* call, const char* path) {
  const char* at = std::getenv("KT_HOLD_AT");
  if (at == nullptr) return;
  const std::string spec = at;
  const size_t colon = spec.find(':');
  if (colon == std::string::npos) return;
  const std::string kind = spec.substr(0, colon);
  const bool counts = kind == "name" ? names_asterisk_file(path) : kind == call;
  if (!counts) return;
  if (++calls_of(kind.c_str()) == std::atoi(spec.c_str() + colon + 1)) {
    hold(std::string(call) + " " + (path != nullptr ? path : ""));
  }
}

// The shim holds the tool alone: the restart command it starts (a shell
// script in the tests) must not get it too, least of all under
// AddressSanitizer, whose runtime such a program does not load.
__attribute__((constructor)) void keep_to_this_process() { ::unsetenv("LD_PRELOAD"); }

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  maybe_hold("renameat", newpath);
  return real(olddirfd, oldpath, newdirfd, newpath);
}

extern "C" int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  maybe_hold("unlink", path);
  return real(path);
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  maybe_hold("unlinkat", path);
  return real(dirfd, path, flags);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  maybe_hold("openat", path);
  return real(dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  maybe_hold("openat", path);
  return real(dirfd, path, flags, mode);
}

extern "C" int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  static auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  maybe_hold("fstatat", path);
  return real(dirfd, path, st, flags);
}

extern "C" int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  static auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  maybe_hold("fstatat", path);
  return real(dirfd, path, st, flags);
}

extern "C" ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) {
  static auto real = next<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat");
  maybe_hold("readlinkat", path);
  return real(dirfd, path, buf, size);
}
