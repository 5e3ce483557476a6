// What the benchmark's door-station stand-in and its ideal client share. They
// use none of the tool's code, so that they measure it instead of mirroring it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

inline constexpr std::string_view kCountTarget =
    "/cgi-bin/recordFinder.cgi?action=getQuerySize&name=VideoTalkContact";
inline constexpr std::string_view kRecordPrefix =
    "/cgi-bin/recordUpdater.cgi?action=get&name=VideoTalkContact&recno=";
inline constexpr std::string_view kUser = "admin";
inline constexpr std::string_view kNonceCount = "00000001";

// These peers have nobody to report to but the driver: a failure ends them.
[[noreturn]] void fail(std::string_view what);
[[noreturn]] void fail_errno(std::string_view what);

// "--name value" pairs, each name one of `known`.
class Options {
 public:
  Options(int argc, char** argv, const std::vector<std::string_view>& known);
  std::string text(std::string_view name, std::optional<std::string_view> fallback = {}) const;
  std::uint64_t number(std::string_view name, std::optional<std::uint64_t> fallback = {}) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

std::optional<std::uint64_t> parse_decimal(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

// A quoted string, backslash-escaping what must be.
std::string quoted(std::string_view text);

std::string md5_hex(std::string_view text);
std::string random_hex(std::size_t bytes);

// The contact record K as the benchmark driver expects it back.
std::string record_text(std::uint64_t k);

// The value of the first header `name` in a head (its request or status line
// included), trimmed; none when absent.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name);

// Digest parameters ("a=b, c=\"d\"") with quotes and backslash escapes undone;
// names lower-cased.
using Params = std::vector<std::pair<std::string, std::string>>;
Params parse_params(std::string_view text);
std::optional<std::string_view> param(const Params& params, std::string_view name);

// The response of qop=auth, nc=00000001.
std::string digest_response(std::string_view ha1, std::string_view nonce, std::string_view cnonce,
                            std::string_view method, std::string_view target);

// Small answers and requests go out in one segment each, never held by Nagle.
void set_no_delay(int fd);

}  // namespace bench
