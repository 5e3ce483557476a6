#include "base/content.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/fd.h"

namespace kt {
namespace {

// A file rewritten in place is cut to the length reserved for it: pieces
// that come to another length on the pass that writes must not pass.
TEST(WriteContent, FailsWhenThePiecesComeToAnotherLengthThanCounted) {
  struct Case {
    size_t written;
    std::string error;
  };
  for (const Case& c : {Case{11, "its content grew as it was written"},
                        Case{9, "its content shrank as it was written"}}) {
    SCOPED_TRACE(c.written);
    int pass = 0;
    const Content content([&](const Content::Sink& sink) {
      return sink(std::string(++pass == 1 ? 10 : c.written, 'x'));
    });
    EXPECT_EQ(content.size(), 10u);
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(null.valid());
    auto written = write_content(null.get(), content);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
  }
}

}  // namespace
}  // namespace kt
