#include "station/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/signals.h"

namespace kt {
namespace {

// Shared by the caller and the lookup thread, which may outlive the call.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  std::vector<std::string> addresses;
};

void look_up(const std::shared_ptr<Lookup>& lookup, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  std::vector<std::string> addresses;
  for (addrinfo* a = found; rc == 0 && a != nullptr; a = a->ai_next) {
    std::array<char, NI_MAXHOST> text{};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text.data(), text.size(), nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    addresses.push_back(a->ai_family == AF_INET6 ? "[" + std::string(text.data()) + "]"
                                                 : std::string(text.data()));
  }
  if (found != nullptr) ::freeaddrinfo(found);
  const std::lock_guard<std::mutex> lock(lookup->mutex);
  lookup->rc = rc;
  lookup->addresses = std::move(addresses);
  lookup->done = true;
  lookup->done_cv.notify_all();
}

}  // namespace

bool is_numeric_host(const std::string& host) {
  if (host.starts_with('[')) return true;
  std::array<unsigned char, sizeof(in_addr)> v4{};
  return ::inet_pton(AF_INET, host.c_str(), v4.data()) == 1;
}

tl::expected<std::vector<std::string>, LookupError> resolve_host(
    const std::string& host, std::chrono::steady_clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread starts with the signals that end a run held, and keeps them
    // so: a thread left waiting on a name server must not take one that the
    // run holds back while it installs its files.
    const HeldSignals held;
    std::thread(look_up, lookup, host).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(LookupError{std::string("cannot start a lookup: ") + e.what()});
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return tl::unexpected(LookupError{"the name " + host + " was not resolved in time", true});
  }
  if (lookup->rc != 0) {
    return tl::unexpected(
        LookupError{"Could not resolve host: " + host + " (" + ::gai_strerror(lookup->rc) + ")"});
  }
  if (lookup->addresses.empty()) {
    return tl::unexpected(LookupError{"Could not resolve host: " + host + " (no address)"});
  }
  return std::move(lookup->addresses);
}

}  // namespace kt
