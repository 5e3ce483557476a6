/*
 * Computes hex digests through OpenSSL and draws random bytes from the kernel, both returned as
 * text by one hex helper. Failures come back as descriptions, from OpenSSL's error queue for
 * hashing and from errno for random bytes.
 */
#include "base/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/sys_error.h"

namespace kt::digest {
namespace {

std::string to_hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // The high half goes first, so the byte 0xAF becomes "af".
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

std::string openssl_error(std::string_view what) {
  std::array<char, 256> text{};
  // Takes the oldest error off OpenSSL's queue; a text too long for the buffer is cut but still
  // ends in a null.
  ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  return std::string(what) + ": " + text.data();
}

}  // namespace

tl::expected<std::string, std::string> hex_hash(Algorithm algorithm, std::string_view data) {
  const EVP_MD* md = nullptr;
  switch (algorithm) {
    case Algorithm::md5:
      md = EVP_md5();
      break;
    case Algorithm::sha256:
      md = EVP_sha256();
      break;
    // SHA-512/256 proper (its own initial values), not a truncated SHA-512.
    case Algorithm::sha512_256:
      md = EVP_sha512_256();
      break;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned size = 0;
  // `md` stays null for a value outside the enum, which is then refused like a failed digest.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) {
    return tl::unexpected(openssl_error("hashing failed"));
  }
  return to_hex(out.data(), size);
}

tl::expected<std::string, std::string> random_hex(size_t count) {
  std::vector<unsigned char> bytes(count);
  // The kernel may give fewer bytes than asked for, so the loop goes on from `got` until the
  // buffer is full; a count of 0 skips it and gives an empty string.
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected("no random bytes for the client nonce: " + describe_errno(errno));
    }
    got += static_cast<size_t>(n);
  }
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace kt::digest
