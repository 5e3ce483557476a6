// The UTF-8 decoder and the line splitter, on any bytes: both take text
// straight from the door station's answers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "reference.h"
#include "text/text.h"

// A failed check aborts the process, so each step may rely on the earlier ones having held, and
// reaching the return means that the input passed them all.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = kt::fuzz::as_text(data, size);
  const kt::fuzz::Checker check(bytes);

  const bool valid = kt::text::is_valid_utf8(bytes);
  check(valid == kt::fuzz::valid_utf8(bytes), "is_valid_utf8 agrees with the reference decoder");

  const std::string lossy = kt::text::utf8_lossy(bytes);
  check(kt::fuzz::valid_utf8(lossy), "utf8_lossy gives valid UTF-8", lossy);
  if (valid) check(lossy == bytes, "utf8_lossy keeps valid UTF-8 as it is", lossy);
  check(lossy == kt::fuzz::lossy_utf8(bytes),
        "utf8_lossy replaces each maximal ill-formed subpart by one U+FFFD, as the reference does",
        lossy);

  // For "a\r\n\nb" the reference gives "a", "" and "b": an empty line counts, and the last piece
  // needs no LF.
  const std::vector<std::string> expected = kt::fuzz::lines_of(bytes);
  const std::vector<std::string_view> lines = kt::text::split_lines(bytes);
  // A difference in count stops the run here, which keeps expected[i] in the loop below within
  // bounds.
  check(lines.size() == expected.size(), "split_lines gives as many lines as the reference");
  for (size_t i = 0; i < lines.size(); ++i) {
    check(lines[i].find('\n') == std::string_view::npos, "a split line holds no LF", lines[i]);
    check(lines[i] == expected[i], "a split line is the reference's line", lines[i]);
  }

  // The same lines walked one by one, without the list.
  const kt::text::Lines walk(bytes);
  size_t count = 0;
  for (auto it = walk.begin(); it != walk.end(); ++it, ++count) {
    // The bound is tested before expected[count] is read, so a walk with too many lines fails
    // instead of reading past the end.
    check(count < expected.size() && *it == expected[count],
          "Lines walks the reference's lines in order", *it);
    auto copy = it;
    // The postfix step yields the old position, hence the equal line, and must leave `it` where it
    // was.
    check(copy == it && *copy++ == *it && copy != it, "a copied Lines iterator moves on its own");
  }
  check(count == expected.size(), "Lines walks as many lines as the reference");
  return 0;
}
