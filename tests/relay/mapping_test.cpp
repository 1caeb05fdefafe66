// Pure mappings: the screenshot address and the client path conversion.
#include <gtest/gtest.h>

#include "relay/client.h"
#include "relay/drop.h"

namespace zel::relay {
namespace {

// An input and the output expected from the mapping under test.
struct Case {
  std::string in, want;
};

TEST(ScreenshotAddress, JoinsTheFixedPathOntoTheClientURL) {
  // The path is cleaned, then "/s/pwo/screenshot" is appended after it, and any query and fragment
  // come after the new path.
  const Case cases[] = {
      {"http://h", "http://h/s/pwo/screenshot"},
      {"http://h/", "http://h/s/pwo/screenshot"},
      {"http://h:8080/base", "http://h:8080/base/s/pwo/screenshot"},
      {"http://h:8080/base/", "http://h:8080/base/s/pwo/screenshot"},
      {"http://h/a//b/./c/../", "http://h/a/b/s/pwo/screenshot"},
      {"http://h/../..", "http://h/s/pwo/screenshot"},
      {"http://h/p?x=1&y=2#frag", "http://h/p/s/pwo/screenshot?x=1&y=2#frag"},
      {"https://user:pw@h/p", "https://user:pw@h/p/s/pwo/screenshot"},
      {"http://[::1]:9/v6", "http://[::1]:9/v6/s/pwo/screenshot"},
      // Escapes stay escapes: an encoded slash is not a path separator.
      {"http://h/a%2Fb/..", "http://h/s/pwo/screenshot"},
      // Other schemes still join; fetching them is refused later.
      {"file:///etc/passwd", "file:///etc/passwd/s/pwo/screenshot"},
      {"ftp://h/p", "ftp://h/p/s/pwo/screenshot"},
  };
  for (const auto& c : cases) EXPECT_EQ(screenshotAddress(c.in), c.want) << c.in;
}

TEST(ScreenshotAddress, IsEmptyWhenTheURLDoesNotParseOrHasNoScheme) {
  // Empty when the text is not a URL with a scheme, including those with spaces, control bytes or
  // an unclosed IPv6 bracket.
  const char* cases[] = {
      "",  "127.0.0.1:8080", "localhost:8080/x", "h/p", "//h/p", "not a url", "http://h/a b",
      "http://h/a\r\nX-Injected: 1", "http://h/\tx", "http://[::1", "mailto:someone@h",
  };
  for (const char* c : cases) EXPECT_EQ(screenshotAddress(c), "") << c;
}

TEST(DropMapping, NormalizeClientIDReplacesTheLastByte) {
  // Only the final byte changes, so a multibyte last character keeps its leading byte, and ""
  // stays "".
  const Case cases[] = {
      {"abc1", "abc0"}, {"abc0", "abc0"}, {"a", "0"}, {"", ""}, {"x/y9", "x/y0"}, {"id\xc3\xa9", "id\xc3" "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeClientID(c.in), c.want) << c.in;
}

TEST(DropMapping, PathToLinuxTurnsBackslashesIntoCleanSlashPaths) {
  // Backslashes become slashes before cleaning. "C:.." is an ordinary name, so "C:..\\..\\x" loses
  // it to the next ".." and yields "x", and one more ".." is left as "../x". A leading ".." is
  // kept on relative paths but stops at the root.
  const Case cases[] = {
      {"C:\\Users\\me\\a.txt", "C:/Users/me/a.txt"},
      {"/home/me/b.png", "/home/me/b.png"},
      {"C:\\\\Users\\.\\me\\", "C:/Users/me"},
      {"a\\b/../c", "a/c"},
      {"..\\..\\x", "../../x"},
      {"\\..\\..\\x", "/x"},
      {"C:..\\..\\x", "x"},
      {"C:..\\..\\..\\x", "../x"},
      {"", "."},
      {".", "."},
      {"\\", "/"},
      {"dir with space\\f\xe6\x96\x87.txt", "dir with space/f\xe6\x96\x87.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathToLinux(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zel::relay
