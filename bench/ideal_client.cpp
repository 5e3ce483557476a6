// The ideal client of the whole-run benchmark: the tool's exchanges with the
// door station and nothing else, so that what it takes is what the station
// and the loopback allow. It waits for answers blocked, as the tool does, or
// busy (--wait busy), which spares it the wake-up of an idle CPU: on a
// virtual machine that is a few hundred microseconds per answer, more than
// anything the station does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "bench_common.h"

namespace {

using bench::fail;
using bench::fail_errno;

// The station's answers are a few hundred bytes; anything far larger is a fault.
constexpr std::uint64_t kMaxBody = 1U << 20U;

// What query() needs from one answer. `challenge` holds the Digest parameters without the scheme
// name and stays empty when the answer carries no such header.
struct Reply {
  int status = 0;
  std::string challenge;
  std::string body;
};

// User and system time of the whole process since its start, so only the difference of two calls
// measures a stretch. 1 s and 500000 us count as 1.5.
double cpu_seconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    fail_errno("getrusage");
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs one exchange at a time over at most one open connection. `buffered_` holds bytes received
// on that connection but not yet consumed by read_reply(), so it is emptied whenever a new one is
// opened.
class Client {
 public:
  Client(const sockaddr_in& address, std::string host_port, const std::string& realm,
         const std::string& password, bool keep_alive, bool busy)
      : address_(address),
        host_port_(std::move(host_port)),
        realm_(realm),
        ha1_(bench::md5_hex(std::string(bench::kUser) + ":" + realm + ":" + password)),
        keep_alive_(keep_alive),
        busy_(busy) {}

  // One Digest exchange; gives the body of its 200 answer.
  std::string query(std::string_view target) {
    int fd = open_connection();
    // An empty authorization leaves the header out, which draws the 401 with the nonce.
    send_all(fd, request(target, ""));
    const Reply challenged = read_reply(fd);
    if (challenged.status != 401 || challenged.challenge.empty()) {
      fail("no challenge for " + std::string(target));
    }
    const bench::Params params = bench::parse_params(challenged.challenge);
    // The nonce is a view into `params`, which therefore has to live until the second request is
    // built.
    const auto nonce = bench::param(params, "nonce");
    if (!nonce) {
      fail("a challenge without a nonce for " + std::string(target));
    }
    // Without keep-alive the answer to the challenge goes over a second connection. For 100
    // records, main() makes 101 queries, which open 202 connections this way and 101 with
    // keep-alive.
    if (!keep_alive_) {
      close_connection(fd);
      fd = open_connection();
    }
    send_all(fd, request(target, authorization(*nonce, target)));
    Reply served = read_reply(fd);
    close_connection(fd);
    if (served.status != 200) {
      fail(std::string(target) + " answered " + std::to_string(served.status));
    }
    // A member of a local is not moved implicitly on return; without the move the body would be
    // copied.
    return std::move(served.body);
  }

  std::uint64_t connections() const { return connections_; }

 private:
  int open_connection() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fail_errno("socket");
    }
    bench::set_no_delay(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      fail_errno("connect");
    }
    ++connections_;
    buffered_.clear();
    return fd;
  }

  static void close_connection(int fd) {
    if (close(fd) != 0) {
      fail_errno("close");
    }
  }

  std::string request(std::string_view target, std::string_view authorization) const {
    std::string out = "GET ";
    out += target;
    out += " HTTP/1.1\r\nHost: ";
    out += host_port_;
    out += "\r\nAccept: */*\r\n";
    if (!authorization.empty()) {
      out += "Authorization: ";
      out += authorization;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Builds the credentials for one request. The method hashed here must be the one request()
  // writes, GET, and the target must be the same text, since the station compares the uri with its
  // request line. A fresh cnonce of 16 hex digits goes into both the header and the hash.
  std::string authorization(std::string_view nonce, std::string_view target) const {
    const std::string cnonce = bench::random_hex(8);
    return "Digest username=" + bench::quoted(bench::kUser) + ", realm=" + bench::quoted(realm_) +
           ", nonce=" + bench::quoted(nonce) + ", uri=" + bench::quoted(target) +
           ", algorithm=MD5, qop=auth, nc=" + std::string(bench::kNonceCount) + ", cnonce=\"" +
           cnonce + "\", response=\"" + bench::digest_response(ha1_, nonce, cnonce, "GET", target) +
           "\"";
  }

  static void send_all(int fd, std::string_view bytes) {
    // send() may take only part of the bytes, so the rest is offered again.
    while (!bytes.empty()) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail_errno("send");
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Appends what one successful recv() gives to `buffered_`. An interrupted call may add nothing,
  // so callers loop on their own condition and not on the number of calls.
  void receive(int fd) {
    ssize_t n = 0;
    do {
      n = recv(fd, chunk_.data(), chunk_.size(), busy_ ? MSG_DONTWAIT : 0);
    } while (busy_ && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    if (n < 0 && errno != EINTR) {
      fail_errno("recv");
    }
    if (n == 0) {
      fail("the station closed the connection before its answer was whole");
    }
    if (n > 0) {
      buffered_.append(chunk_.data(), static_cast<std::size_t>(n));
    }
  }

  static std::size_t body_length(std::string_view head) {
    const auto text = bench::header_value(head, "Content-Length");
    const auto length = text ? bench::parse_decimal(*text) : std::nullopt;
    // The limit also keeps the sum of head and body sizes in read_reply() far from overflow.
    if (!length || *length > kMaxBody) {
      fail("an answer without a usable Content-Length: " + std::string(head));
    }
    return static_cast<std::size_t>(*length);
  }

  // One answer, whole by its Content-Length; what follows it stays buffered.
  Reply read_reply(int fd) {
    std::size_t end = 0;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      receive(fd);
    }
    // This view points into `buffered_`, which receive() may reallocate. All that is needed from
    // the head must be copied into `reply` before the body is read.
    const std::string_view head = std::string_view(buffered_).substr(0, end);
    Reply reply;
    const std::size_t space = head.find(' ');
    // In "HTTP/1.1 401 Unauthorized" the space is at 8, and the three characters from 9 are the
    // status. With no space at all, npos + 1 wraps to 0, so the substr stays valid and the test
    // below can come later.
    const auto status = bench::parse_decimal(head.substr(space + 1, 3));
    const std::size_t length = body_length(head);
    if (space == std::string_view::npos || !status) {
      fail("an answer without a status: " + std::string(head));
    }
    reply.status = static_cast<int>(*status);
    const auto challenge = bench::header_value(head, "WWW-Authenticate");
    if (challenge && challenge->starts_with("Digest ")) {
      reply.challenge = challenge->substr(7);
    }
    // The 4 is the blank line's two line breaks: a head of 90 bytes and a body of 12 make 106.
    const std::size_t whole = end + 4 + length;
    while (buffered_.size() < whole) {
      receive(fd);
    }
    reply.body = buffered_.substr(end + 4, length);
    buffered_.erase(0, whole);
    return reply;
  }

  sockaddr_in address_;
  std::string host_port_;
  std::string realm_;
  std::string ha1_;
  bool keep_alive_;
  bool busy_;
  std::uint64_t connections_ = 0;
  std::string buffered_;
  std::array<char, std::size_t{64} * 1024> chunk_{};
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options(argc, argv,
                               {"host", "port", "records", "password", "realm", "mode", "wait"});
  const std::string host = options.text("host");
  const std::uint64_t port = options.number("port");
  const std::uint64_t records = options.number("records");
  const std::string mode = options.text("mode");
  if (mode != "one" && mode != "two") {
    fail("--mode is two (a new connection for the answer) or one (the same one)");
  }
  const std::string wait = options.text("wait", "block");
  if (wait != "block" && wait != "busy") {
    fail("--wait is block (the default) or busy");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The range is tested before the port is narrowed to 16 bits, where 65536 would turn into 0.
  // inet_pton resolves no names, so "localhost" is refused.
  if (port == 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    fail("--host must be an IPv4 address and --port a port number");
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  Client client(address, host + ":" + std::to_string(port), options.text("realm"),
                options.text("password"), mode == "one", wait == "busy");

  // The clocks start after the client is built, so parsing the options, hashing the password and
  // the one-time MD5 fetch stay out of the figures.
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const std::string count = client.query(bench::kCountTarget);
  // The record count must match the station's, or the run would measure a different amount of
  // work.
  if (count != "count=" + std::to_string(records) + "\r\n") {
    fail("unexpected count answer: " + count);
  }
  std::string target(bench::kRecordPrefix);
  for (std::uint64_t k = 0; k < records; ++k) {
    // Cuts the previous number off and keeps the prefix, so each round reuses the string's
    // storage.
    target.resize(bench::kRecordPrefix.size());
    target += std::to_string(k);
    client.query(target);
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const double cpu = cpu_seconds() - cpu_start;
  // One line of JSON, flushed here so that a failed write ends the run with an error instead of
  // passing unnoticed at exit.
  if (std::printf("{\"wall\": %.6f, \"cpu\": %.6f, \"connections\": %llu}\n", wall.count(), cpu,
                  static_cast<unsigned long long>(client.connections())) < 0 ||
      std::fflush(stdout) != 0) {
    fail_errno("stdout");
  }
  return 0;
}
