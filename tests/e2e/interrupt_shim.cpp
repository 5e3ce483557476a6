// Preloaded into the tool by the interruption tests: before the N-th call of
// renameat() or unlink() it leaves a mark file and waits until the test has
// sent its signal and removed the mark, then lets the call go on. The tool
// is thus held at an exact step of installing its files.
//
//   KT_HOLD_AT=renameat:2 KT_HOLD_MARK=/tmp/x/held LD_PRELOAD=.../libkt_interrupt_shim.so

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Whether this is the call to hold at: "NAME:N" in KT_HOLD_AT.
bool is_held_call(const char* name) {
  static int calls_renameat = 0;
  static int calls_unlink = 0;
  int& calls = std::strcmp(name, "renameat") == 0 ? calls_renameat : calls_unlink;
  ++calls;
  const char* at = std::getenv("KT_HOLD_AT");
  if (at == nullptr) return false;
  const std::string spec = at;
  const size_t colon = spec.find(':');
  return colon != std::string::npos && spec.substr(0, colon) == name &&
         std::atoi(spec.c_str() + colon + 1) == calls;
}

void hold() {
  const char* mark = std::getenv("KT_HOLD_MARK");
  if (mark == nullptr) return;
  int fd = ::open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Ten seconds at most: a test that never comes must not hang the tool.
  const timespec tick{0, 10'000'000};
  for (int i = 0; i < 1000 && ::access(mark, F_OK) == 0; ++i) ::nanosleep(&tick, nullptr);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  if (is_held_call("renameat")) hold();
  return real(olddirfd, oldpath, newdirfd, newpath);
}

extern "C" int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  if (is_held_call("unlink")) hold();
  return real(path);
}
