#pragma once

// Hashes and random bytes: the door station's Digest answers and the
// guard's check of a kept package both need them.

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kt::digest {

enum class Algorithm { md5, sha256, sha512_256 };

// Lower-case hex digest of `data`; fails only if OpenSSL refuses the algorithm
// (a FIPS-only build refusing MD5, for instance).
tl::expected<std::string, std::string> hex_hash(Algorithm algorithm, std::string_view data);

// `count` random bytes in lower-case hex, from the kernel's generator (the
// one OpenSSL's own is seeded from): setting OpenSSL's up took a quarter of
// the instructions of a run whose station counts no records.
tl::expected<std::string, std::string> random_hex(size_t count);

}  // namespace kt::digest
