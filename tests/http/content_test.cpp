// The pieces of static-file replies: Range headers, HTTP dates and types by
// extension. Whole replies are tested through the icon routes (tests/sni).
#include <gtest/gtest.h>

#include "http/content.h"

namespace zel::http {
namespace {

TEST(Content, RangeHeaders) {
  using R = std::vector<ByteRange>;
  struct Case {
    const char* header;
    // size is the length of the file that the ranges are matched against.
    std::int64_t size;
    // Each range is a start and a length. For a 10-byte file, bytes=0-4 gives {0,5} because the
    // end is inclusive, bytes=-3 gives {7,3} as the last three bytes, and bytes=8-100 is clipped
    // to {8,2}.
    std::optional<R> ranges;
    // Marks the cases where the header is well formed but no range it names overlaps the file.
    bool noOverlap = false;
  } cases[] = {
      {"", 10, R{}},
      {"bytes=0-4", 10, R{{0, 5}}},
      {"bytes=5-", 10, R{{5, 5}}},
      {"bytes=-3", 10, R{{7, 3}}},
      {"bytes=-30", 10, R{{0, 10}}},
      {"bytes=8-100", 10, R{{8, 2}}},
      {"bytes=0-0,-1", 10, R{{0, 1}, {9, 1}}},
      {"bytes= 1 - 2 ,\t3-4, ", 10, R{{1, 2}, {3, 2}}},
      {"bytes=", 10, R{}},
      {"bytes=,,", 10, R{}},
      {"bytes=+1-+2", 10, R{{1, 2}}},
      {"bytes=5-,20-", 10, R{{5, 5}}},  // a range past the end among others is dropped
      {"bytes=10-", 10, std::nullopt, true},
      {"bytes=10-20,30-", 10, std::nullopt, true},
      {"bytes=-0", 10, std::nullopt, true},  // a suffix of no bytes selects nothing
      {"bytes=0-", 0, std::nullopt, true},
      {"bytes=-3", 0, std::nullopt, true},  // no suffix of an empty file has a byte in it
      {"bytes=-3,0-", 0, std::nullopt, true},
      {"bytes=9-0", 10, std::nullopt},  // reversed
      {"bytes=abc", 10, std::nullopt},
      {"bytes=1-x", 10, std::nullopt},
      {"bytes=-", 10, std::nullopt},
      {"bytes=--1", 10, std::nullopt},
      {"bytes=-1-", 10, std::nullopt},
      {"bytes=-5-3", 10, std::nullopt},
      {"bytes=0-1,x", 10, std::nullopt},
      {"bytes=99999999999999999999-", 10, std::nullopt},  // beyond 64 bits
      {"bytes=0-99999999999999999999", 10, std::nullopt},
      {"items=0-1", 10, std::nullopt},
      {"Bytes=0-1", 10, std::nullopt},
      {" bytes=0-1", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    // It starts as true, so the cases that expect false show that parseRange clears the flag
    // itself.
    bool noOverlap = true;
    // nullopt means either a header that cannot be used or, with noOverlap set, ranges that all
    // miss the file. An empty header gives an empty list instead.
    auto got = parseRange(c.header, c.size, &noOverlap);
    EXPECT_EQ(got, c.ranges) << c.header;
    EXPECT_EQ(noOverlap, c.noOverlap) << c.header;
  }
}

TEST(Content, HTTPDates) {
  const std::time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(formatHTTPTime(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHTTPTime(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Case {
    const char* text;
    // nullopt covers text in none of the accepted forms, an unknown zone, trailing text, and a
    // calendar date or time that cannot exist.
    std::optional<std::time_t> time;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Mon, 06 Nov 1994 08:49:37 GMT", t},  // the day's name is not checked against the date
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 UTC", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Sun Nov 16 08:49:37 1994", t + 10 * 86400},
      {"Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Sun, 06 Nov 1994 8:49:37 GMT", t},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 2023 12:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHTTPTime(c.text), c.time) << c.text;
}

TEST(Content, TypesByExtension) {
  struct Case {
    const char* name;
    // An empty type means the extension is not known.
    std::string type;
  } cases[] = {
      {"icon.png", "image/png"},
      {"icon.ico", "image/vnd.microsoft.icon"},
      {"dir.d/notes.txt", "text/plain; charset=utf-8"},
      {"icon.zel-unknown", ""},
      {"icon", ""},
      {"dir.png/icon", ""},
  };
  // Only the extension of the last path component counts, so dir.png/icon has no type.
  for (const auto& c : cases) EXPECT_EQ(typeByExtension(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace zel::http
