/*
 * Checks the pure HTTP helpers against fixed tables of inputs and expected results: integer
 * parameters, query-string decoding, JSON encoding of replies and content-type sniffing. Each
 * table is walked case by case, with the input streamed into the failure message so a failing case
 * names itself.
 */
#include <gtest/gtest.h>

#include "http/params.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/sniff.h"

namespace zel::http {
namespace {

// Invalid text of any kind reads as 0, while numbers out of range clamp: "99999999999" gives
// 2147483647 and "-2147483649" gives -2147483648. The prefixes 0x, 0o and 0b and a leading 0 pick
// the base, so "08" is invalid. An underscore is allowed only between digits or after a prefix, so
// "0x_ff" gives 255 but "_1", "1_" and "1__0" give 0.
TEST(IntegerParameter, ReadsLikeTheClientExpects) {
  struct Case {
    std::string in;
    std::int32_t want;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"16", 16},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0b11", 3},
      {"-7", -7},
      {"+7", 7},
      {"abc", 0},
      {"12abc", 0},
      {"08", 0},
      {"0x", 0},
      {"-", 0},
      {" 5", 0},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"_1", 0},
      {"1_", 0},
      {"1__0", 0},
      {"99999999999", 2147483647},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"-2147483648", -2147483648},
      {"-2147483649", -2147483648},
      {"-99999999999999999999999999", -2147483648},
      {"0xffffffffffffffffffff", 2147483647},
      {"-1", -1},
  };
  for (auto& c : cases) EXPECT_EQ(parseInt32(c.in), c.want) << '"' << c.in << '"';
  // xid takes the 32-bit pattern as unsigned.
  EXPECT_EQ(static_cast<std::uint32_t>(parseInt32("-1")), 4294967295u);
}

TEST(QueryString, DecodesByFormRules) {
  // A pair with a bad escape, a semicolon or a lone % is dropped, and the empty pair between &&
  // vanishes. A bare key is present with an empty value, and a pair with no key is stored under
  // the empty name.
  Query q("a=1&a=2&b=x+y%21&bad=%zz&c&=empty&semi=1;2&&d=%E4%B8%AD&e=%");
  EXPECT_EQ(q.get("a"), "1");
  EXPECT_EQ(q.all("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.get("b"), "x y!");
  EXPECT_FALSE(q.has("bad"));  // malformed pairs are skipped
  EXPECT_TRUE(q.has("c"));
  EXPECT_EQ(q.get("c"), "");
  EXPECT_EQ(q.get(""), "empty");
  EXPECT_FALSE(q.has("semi"));
  EXPECT_EQ(q.get("d"), "\xe4\xb8\xad");
  EXPECT_FALSE(q.has("e"));
  EXPECT_EQ(q.get("absent"), "");
  EXPECT_TRUE(q.all("absent").empty());
}

TEST(JsonReply, CompactEscapedWithNewline) {
  nlohmann::ordered_json v;
  v["z"] = "<b>&</b>";
  v["a"] = nlohmann::ordered_json::array();
  v["n"] = nullptr;
  v["sep"] = "\xe2\x80\xa8\xe2\x80\xa9";
  v["bad"] = "x\xffy";
  EXPECT_EQ(encodeJSON(v),
            "{\"z\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"a\":[],\"n\":null,"
            "\"sep\":\"\\u2028\\u2029\",\"bad\":\"x\xef\xbf\xbdy\"}\n");
}

// HTML needs a known tag followed by a delimiter, so "<htmlx" falls back to text, while spaces
// before "<html>" are allowed.
TEST(Sniff, ClassifiesFirstBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello\n", "text/plain; charset=utf-8"},
      {"{\"apps\":[]}\n", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"GIF89a", "image/gif"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"PK\3\4", "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"bin\x01ary", "application/octet-stream"},
      {"\xef\xbb\xbf" "bom", "text/plain; charset=utf-8"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
  };
  for (auto& c : cases) EXPECT_EQ(sniffContentType(c.in), c.want) << c.in;
  // Only the first 512 bytes count.
  EXPECT_EQ(sniffContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace zel::http
