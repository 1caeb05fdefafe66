/*
 * Table tests for the string helpers in core/quote.h (quote, quoteList and listText) and the
 * lexical path helpers in core/paths.h (cleanPath, joinPath, isWithin and baseName), with
 * trimSpace alongside. Each case pairs an input with its expected output. Failures print the
 * input, passing it through quote where it may hold control or invalid bytes.
 */
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/quote.h"

namespace zel {
namespace {

TEST(Quote, EscapesLikeTheLogLinesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},  // printable Unicode stays
      {"\xc2\xa0", R"("\u00a0")"},                                      // a non-ASCII space does not
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                 // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate half is not UTF-8
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Quote, ListsPrintInBrackets) {
  // An empty list still prints its brackets.
  EXPECT_EQ(quoteList({}), "[]");
  // quoteList quotes each element and separates them with single spaces, while listText joins the
  // elements unquoted.
  EXPECT_EQ(quoteList({"-a", "y z", "q\""}), R"(["-a" "y z" "q\""])");
  EXPECT_EQ(listText({"a", "b", "c"}), "[a b c]");
}

TEST(TrimSpace, StripsAsciiAndUnicodeSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},           {"  a b  ", "a b"},  {"\t\n\v\f\rx\r\n", "x"},
      {"   ", ""},        {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xffx\xff", "\xffx\xff"},  // invalid bytes are not space
      {"x\xc3\xa9", "x\xc3\xa9"},
  };
  // Quoting keeps inputs that are nothing but whitespace or bad bytes readable in the failure
  // message.
  for (auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(CleanPath, IsLexical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"../../x", "../../x"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"a/..", "."},
      {"/qemapp/var/apps/../apps/foo", "/qemapp/var/apps/foo"},
      {"C:/Users/me", "C:/Users/me"},
      {"./", "."},
  };
  // Because cleaning is purely lexical, ".." above the root is dropped, but leading ".." segments
  // of a relative path stay.
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Paths, JoinWithinBase) {
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  // The slashes where two parts meet collapse to one, and the trailing slash goes.
  EXPECT_EQ(joinPath("/a/", "/b/"), "/a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("", ""), "");
  // The empty middle part adds nothing, and the result is cleaned, so the ".." removes x and
  // leaves /y.
  EXPECT_EQ(joinPath("/x/", "", "../y"), "/y");

  EXPECT_TRUE(isWithin("/a/b", "/a"));
  EXPECT_TRUE(isWithin("/a", "/a"));
  // Containment is by whole path components, so /ab is not inside /a even though its text starts
  // with it.
  EXPECT_FALSE(isWithin("/ab", "/a"));
  EXPECT_FALSE(isWithin("/", "/a"));
  EXPECT_TRUE(isWithin("/anything", "/"));

  // Only the text after the last '/' is kept.
  EXPECT_EQ(baseName("C:/dir/file.AppImage"), "file.AppImage");
  EXPECT_EQ(baseName("plain"), "plain");
  EXPECT_EQ(baseName(""), "");
}

}  // namespace
}  // namespace zel
