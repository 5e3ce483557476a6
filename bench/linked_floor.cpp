// The floor of a run that does nothing: a program linked to what the tool
// is linked to (libcurl, libcrypto, the C++ library), started and ended.
// What the whole-run benchmark measures at count 0 beyond it is the tool's.

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  // Never true in the benchmark; it keeps each library needed at link time.
  if (argc > 1 && std::string(argv[1]) == "--versions") {
    std::printf("%s\n%s\n", curl_version(), OpenSSL_version(OPENSSL_VERSION));
  }
  return 0;
}
