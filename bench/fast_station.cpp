// A door station stand-in for the whole-run benchmark: the two contact queries
// behind MD5 Digest, each answer a set latency after its request, on one
// thread and a handful of system calls per request, so that what the
// benchmark sees is the client and the latency, not the station.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench_common.h"

namespace {

using bench::fail;
using bench::fail_errno;

constexpr std::size_t kMaxHead = std::size_t{64} * 1024;
constexpr std::size_t kMaxConnections = 256;
// A client that pipelines faster than it reads is no longer read from, so
// that its queue of answers stays bounded.
constexpr std::size_t kMaxQueued = 64;
// Challenges never answered must not pile up without end.
constexpr std::size_t kMaxNonces = 1U << 16U;
// Waking up from ppoll is a few tens of microseconds late even without timer
// slack, and an idle virtual CPU takes a few hundred to wake; the last
// stretch before a deadline is spun instead.
constexpr std::int64_t kSpinNs = 300'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t to_ns(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

std::int64_t now_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    fail_errno("clock_gettime");
  }
  return to_ns(ts);
}

// When the kernel took in the last bytes read, on the monotonic clock. The
// latency counts from there, so that the station's own wake-up is inside it,
// as the station's work is.
std::int64_t arrival_ns(msghdr& msg) {
  const std::int64_t now = now_ns();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      timespec real{};
      if (clock_gettime(CLOCK_REALTIME, &real) != 0) {
        fail_errno("clock_gettime");
      }
      // The stamp is on the wall clock; one that was stepped meanwhile is
      // no use, and the answer is then timed from now.
      const std::int64_t age = to_ns(real) - to_ns(stamp);
      if (age >= 0 && age < kNsPerSecond) {
        return now - age;
      }
    }
  }
  return now;
}

struct Config {
  std::uint64_t records = 0;
  std::int64_t latency_ns = 0;
  std::string realm;
  std::string ha1;
};

std::string http_answer(int code, std::string_view phrase, std::string_view extra_header,
                        std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " ";
  out += phrase;
  out += "\r\n";
  out += extra_header;
  out += "Content-Type: text/plain;charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// What to answer to one request head; the HTTP side of the station.
class Responder {
 public:
  explicit Responder(Config config) : config_(std::move(config)) {}

  std::string answer(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t space = line.find(' ');
    const std::string_view method = line.substr(0, space);
    std::string_view target;
    if (space != std::string_view::npos) {
      target = line.substr(space + 1);
      target = target.substr(0, target.find(' '));
    }
    const auto authorization = bench::header_value(head, "Authorization");
    if (!authorization || !verified(*authorization, method, target)) {
      return challenge();
    }
    return served(target);
  }

 private:
  std::string challenge() {
    std::string nonce = bench::random_hex(16);
    const std::string header = "WWW-Authenticate: Digest realm=" + bench::quoted(config_.realm) +
                               ", nonce=\"" + nonce + "\", algorithm=MD5, qop=\"auth\"\r\n";
    remember(std::move(nonce));
    return http_answer(401, "Unauthorized", header, "Error\r\nUnauthorized!\r\n");
  }

  void remember(std::string nonce) {
    if (issued_.size() == kMaxNonces) {
      unused_.erase(issued_.front());
      issued_.pop_front();
    }
    unused_.insert(nonce);
    issued_.push_back(std::move(nonce));
  }

  bool verified(std::string_view authorization, std::string_view method, std::string_view target) {
    constexpr std::string_view kScheme = "Digest ";
    if (authorization.size() < kScheme.size() ||
        !bench::iequals(authorization.substr(0, kScheme.size()), kScheme)) {
      return false;
    }
    const bench::Params p = bench::parse_params(authorization.substr(kScheme.size()));
    const auto nonce = bench::param(p, "nonce");
    // A nonce is good for one answer, right or wrong.
    if (!nonce || unused_.erase(std::string(*nonce)) == 0) {
      return false;
    }
    const auto algorithm = bench::param(p, "algorithm");
    const auto cnonce = bench::param(p, "cnonce");
    return bench::param(p, "username") == bench::kUser &&
           bench::param(p, "realm") == config_.realm && bench::param(p, "uri") == target &&
           bench::param(p, "nc") == bench::kNonceCount && bench::param(p, "qop") == "auth" &&
           (!algorithm || bench::iequals(*algorithm, "MD5")) && cnonce &&
           bench::param(p, "response") ==
               bench::digest_response(config_.ha1, *nonce, *cnonce, method, target);
  }

  std::string served(std::string_view target) const {
    if (target == bench::kCountTarget) {
      return http_answer(200, "OK", "", "count=" + std::to_string(config_.records) + "\r\n");
    }
    if (target.starts_with(bench::kRecordPrefix)) {
      const auto k = bench::parse_decimal(target.substr(bench::kRecordPrefix.size()));
      if (k && *k < config_.records) {
        return http_answer(200, "OK", "", bench::record_text(*k));
      }
      return http_answer(400, "Bad Request", "", "Error\r\nBad Request!\r\n");
    }
    return http_answer(404, "Not Found", "", "Error\r\nNot Found!\r\n");
  }

  Config config_;
  std::unordered_set<std::string> unused_;
  std::deque<std::string> issued_;  // oldest first, used or not
};

struct Answer {
  std::string bytes;
  std::int64_t due = 0;
  std::size_t sent = 0;
};

struct Connection {
  int fd = -1;
  std::string in;
  std::size_t scanned = 0;  // no head ends before this offset of `in`
  std::deque<Answer> out;   // in request order, so deadlines never decrease
  bool eof = false;
  bool blocked = false;  // the socket took only part of an answer
};

// The event loop: the listening socket, the signals and every connection.
class Station {
 public:
  Station(Config config, int listener, int signals, std::int64_t end)
      : latency_ns_(config.latency_ns),
        responder_(std::move(config)),
        listener_(listener),
        signals_(signals),
        end_(end) {}

  void run() {
    for (;;) {
      const std::int64_t now = now_ns();
      send_due(now);
      sweep();
      if (now >= end_ || !wait_and_handle(now)) {
        return;
      }
      sweep();
    }
  }

  std::uint64_t connections() const { return accepted_; }
  std::uint64_t requests() const { return served_; }

 private:
  // False once a signal asks the station to stop.
  bool wait_and_handle(std::int64_t now) {
    std::vector<pollfd>& fds = fds_;
    fds.clear();
    fds.push_back({signals_, POLLIN, 0});
    fds.push_back({conns_.size() < kMaxConnections ? listener_ : -1, POLLIN, 0});
    for (const Connection& c : conns_) {
      const bool reading = !c.eof && c.out.size() < kMaxQueued;
      fds.push_back(
          {c.fd, static_cast<short>((reading ? POLLIN : 0) | (c.blocked ? POLLOUT : 0)), 0});
    }
    const std::int64_t wait = std::max<std::int64_t>(0, next_due() - kSpinNs - now);
    const timespec timeout{static_cast<time_t>(wait / kNsPerSecond),
                           static_cast<long>(wait % kNsPerSecond)};
    if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) {
      if (errno == EINTR) {
        return true;
      }
      fail_errno("ppoll");
    }
    if (fds[0].revents != 0) {
      return false;
    }
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      handle(conns_[i], fds[i + 2].revents);
    }
    if (fds[1].revents != 0) {
      accept_one();
    }
    return true;
  }

  std::int64_t next_due() const {
    std::int64_t next = end_;
    for (const Connection& c : conns_) {
      if (!c.out.empty() && !c.blocked) {
        next = std::min(next, c.out.front().due);
      }
    }
    return next;
  }

  void handle(Connection& c, short revents) {
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      close_connection(c);  // gone both ways: its answers have nowhere to go
      return;
    }
    if ((revents & POLLOUT) != 0) {
      c.blocked = false;
    }
    if ((revents & POLLIN) != 0) {
      read_from(c);
    }
  }

  // One per wake-up: the listener stays readable while more are waiting, and
  // a sequential client would otherwise cost a failing accept each time.
  void accept_one() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
        return;
      }
      fail_errno("accept4");
    }
    bench::set_no_delay(fd);
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
      fail_errno("SO_TIMESTAMPNS");
    }
    ++accepted_;
    conns_.emplace_back().fd = fd;
  }

  void read_from(Connection& c) {
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    iovec data{buffer_.data(), buffer_.size()};
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = recvmsg(c.fd, &msg, 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close_connection(c);  // reset by the peer, as a client may
      }
      return;
    }
    if (n == 0) {
      c.eof = true;
      if (c.out.empty()) {
        close_connection(c);
      }
      return;
    }
    c.in.append(buffer_.data(), static_cast<std::size_t>(n));
    take_heads(c, arrival_ns(msg));
  }

  void take_heads(Connection& c, std::int64_t received) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = c.in.find("\r\n\r\n", std::max(start, c.scanned));
      if (end == std::string::npos) {
        break;
      }
      if (end - start > kMaxHead) {
        close_connection(c);
        return;
      }
      const std::string_view head = std::string_view(c.in).substr(start, end - start);
      c.out.push_back(Answer{responder_.answer(head), received + latency_ns_});
      start = end + 4;
    }
    c.in.erase(0, start);
    c.scanned = c.in.size() < 3 ? 0 : c.in.size() - 3;
    if (c.in.size() > kMaxHead) {
      close_connection(c);
    }
  }

  void send_due(std::int64_t now) {
    for (Connection& c : conns_) {
      while (c.fd >= 0 && !c.blocked && !c.out.empty() && c.out.front().due <= now) {
        send_front(c);
      }
      if (c.fd >= 0 && c.eof && c.out.empty()) {
        close_connection(c);
      }
    }
  }

  // Head and body in one send; only a full socket buffer splits them.
  void send_front(Connection& c) {
    Answer& a = c.out.front();
    const ssize_t n =
        send(c.fd, a.bytes.data() + a.sent, a.bytes.size() - a.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.blocked = true;
      } else if (errno != EINTR) {
        close_connection(c);
      }
      return;
    }
    a.sent += static_cast<std::size_t>(n);
    if (a.sent < a.bytes.size()) {
      c.blocked = true;
      return;
    }
    ++served_;
    c.out.pop_front();
  }

  void close_connection(Connection& c) {
    if (c.fd >= 0 && close(c.fd) != 0) {
      fail_errno("close");
    }
    c.fd = -1;
  }

  void sweep() {
    std::erase_if(conns_, [](const Connection& c) { return c.fd < 0; });
  }

  std::int64_t latency_ns_;
  Responder responder_;
  int listener_;
  int signals_;
  std::int64_t end_;
  std::vector<Connection> conns_;
  std::vector<pollfd> fds_;
  std::array<char, std::size_t{64} * 1024> buffer_{};
  std::uint64_t accepted_ = 0;
  std::uint64_t served_ = 0;
};

// SIGTERM and SIGINT come through a descriptor, so the loop ends cleanly and
// writes its counts.
int signal_descriptor() {
  sigset_t set;
  if (sigemptyset(&set) != 0 || sigaddset(&set, SIGTERM) != 0 || sigaddset(&set, SIGINT) != 0) {
    fail_errno("sigset");
  }
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    fail_errno("sigprocmask");
  }
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) {
    fail_errno("signalfd");
  }
  return fd;
}

int listen_on(const std::string& host, std::uint64_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    fail("--host must be an IPv4 address and --port at most 65535");
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    fail_errno("socket");
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    fail_errno("bind " + host + ":" + std::to_string(port));
  }
  socklen_t size = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    fail_errno("getsockname");
  }
  if (std::printf("listening on %s:%u\n", host.c_str(), ntohs(addr.sin_port)) < 0 ||
      std::fflush(stdout) != 0) {
    fail_errno("stdout");
  }
  return fd;
}

void write_stats(const std::string& path, const Station& station) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    fail_errno("open " + path);
  }
  const int written = std::fprintf(f, "{\"connections\": %llu, \"requests\": %llu}\n",
                                   static_cast<unsigned long long>(station.connections()),
                                   static_cast<unsigned long long>(station.requests()));
  if (std::fclose(f) != 0 || written < 0) {
    fail_errno("write " + path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options(
      argc, argv,
      {"records", "latency-us", "password", "realm", "host", "port", "stats", "lifetime"});
  // Without this a timed wake-up may come up to 50 microseconds late.
  if (prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) != 0) {
    fail_errno("PR_SET_TIMERSLACK");
  }
  Config config;
  config.records = options.number("records");
  config.latency_ns = static_cast<std::int64_t>(options.number("latency-us")) * 1000;
  config.realm = options.text("realm");
  config.ha1 = bench::md5_hex(std::string(bench::kUser) + ":" + config.realm + ":" +
                              options.text("password"));
  const std::string stats = options.text("stats", "");
  const auto lifetime = static_cast<std::int64_t>(options.number("lifetime", 900));

  const int signals = signal_descriptor();
  const int listener = listen_on(options.text("host", "127.0.0.1"), options.number("port", 0));
  Station station(std::move(config), listener, signals, now_ns() + lifetime * kNsPerSecond);
  station.run();
  if (!stats.empty()) {
    write_stats(stats, station);
  }
  return 0;
}
