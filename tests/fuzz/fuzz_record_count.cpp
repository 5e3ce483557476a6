// The door station's answer to the record-count query, on any bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "reference.h"
#include "station/queries.h"

namespace {

// The first line that begins with "count=" decides: its rest, trimmed of
// Unicode white space, must be an unsigned 32-bit number.
std::optional<uint64_t> expected_count(std::string_view body) {
  for (const std::string& line : kt::fuzz::lines_of(body)) {
    if (!line.starts_with("count=")) continue;
    return kt::fuzz::unsigned_number(kt::fuzz::trim_white_space(std::string_view(line).substr(6)),
                                     UINT32_MAX);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = kt::fuzz::as_text(data, size);
  const kt::fuzz::Checker check(body);

  const std::optional<uint32_t> count = kt::parse_record_count(body);
  const std::optional<uint64_t> expected = expected_count(body);
  check(count.has_value() == expected.has_value(),
        expected ? "a count the reference finds is found"
                 : "a count the reference refuses is refused",
        count ? std::to_string(*count) : "no count");
  if (count)
    check(*count == *expected, "the count has the reference's value", std::to_string(*count));
  return 0;
}
