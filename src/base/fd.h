#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace kt {

// Owns a file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close()'s result, for writes that must be checked.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Writes all of `bytes`, going on after short writes and signals; the error
// is the system error's description.
tl::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Reads to the end, going on after signals. More than `limit` bytes is an
// error with the text `too_large`; any other is the system error's.
tl::expected<std::string, std::string> read_all(int fd, size_t limit, std::string_view too_large);

// Whether two descriptors are of one file (or folder).
bool same_file(int a, int b);

}  // namespace kt
