/*
 * Checks some codes with their full text, then which codes from 100 to 599 have a phrase at all,
 * so that one added or lost fails the test.
 */
#include "base/status_text.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(StatusText, GivesOurPhraseOrSaysItIsUnknown) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(status_text(413), "413 Payload Too Large");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(511), "511 Network Authentication Required");
  // 209 lies between codes that have a phrase (208 and 226), 599 past the last one (511).
  EXPECT_EQ(status_text(209), "209 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");

  // Exactly the registered codes have a phrase, in the ranges they come in.
  std::string known;
  for (long code = 100; code < 600; ++code) {
    if (status_text(code).find("<unknown") == std::string::npos)
      known += std::to_string(code) + " ";
  }
  // Compared as one string, so that a failure shows the whole list beside the expected one.
  EXPECT_EQ(known,
            "100 101 102 103 200 201 202 203 204 205 206 207 208 226 300 301 302 303 304 305 307 "
            "308 400 401 402 403 404 405 406 407 408 409 410 411 412 413 414 415 416 417 418 421 "
            "422 423 424 425 426 428 429 431 451 500 501 502 503 504 505 506 507 508 510 511 ");
}

}  // namespace
}  // namespace kt
