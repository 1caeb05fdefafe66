// The streaming multipart reader and the upload saver, on in-memory bodies
// delivered in pieces of every size.
#include "http/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "apps/install.h"
#include "support/harness.h"

using zel::http::MultipartReader;

namespace {

// A body handed out at most `chunk` bytes per read, failing with `failText`
// once `failAt` bytes have gone out.
class Body : public zel::http::BodySource {
 public:
  // failAt defaults to npos, so by default reads never fail.
  Body(std::string data, size_t chunk, size_t failAt = std::string::npos, std::string failText = "")
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt), failText_(std::move(failText)) {}
  std::expected<size_t, std::string> read(char* buf, size_t n) override {
    // Once failAt bytes have gone out, every later read fails with the same text.
    if (pos_ >= failAt_) return std::unexpected(failText_);
    // k is capped so a read never crosses failAt. For example, chunk 512 with failAt 3000 gives
    // five reads of 512, one of 440 ending at 3000, then the failure.
    size_t k = std::min({n, chunk_, data_.size() - pos_, failAt_ - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_, failAt_;
  std::string failText_;
  size_t pos_ = 0;
};

// What readAll saw for one part; content is filled in from the part's reads.
struct Part {
  std::string name, file, disposition, content;
};

// Reads every part; the error text (or "") of the first failure.
std::string readAll(MultipartReader& r, std::vector<Part>& out, size_t readSize = 7) {
  // Stops on a reader error, on a part read error, or on a null part, which marks the end of the
  // body.
  for (;;) {
    auto p = r.nextPart();
    if (!p) return p.error();
    if (!*p) return "";
    Part part{(*p)->formName(), (*p)->fileName(), (*p)->header("content-disposition"), ""};
    // The small default of 7 bytes forces many reads per part.
    std::vector<char> buf(readSize);
    for (;;) {
      auto n = (*p)->read(buf.data(), buf.size());
      // A part that fails mid-read is still recorded, with the content read so far, before its
      // error is returned.
      if (!n) {
        out.push_back(part);
        return n.error();
      }
      // A zero-byte read ends this part; the loop then asks for the next one.
      if (*n == 0) break;
      part.content.append(buf.data(), *n);
    }
    out.push_back(std::move(part));
  }
}

// The boundary for every body below; each delimiter line is "--" followed by it.
const std::string B = "XyZ-boundary";

// Builds one part: the delimiter line, Content-Disposition, any extra header lines, a blank line,
// the content, and the CRLF that belongs to the next delimiter. E.g. part("form-data; name=x",
// "1") gives "--XyZ-boundary\r\nContent-Disposition: form-data; name=x\r\n\r\n1\r\n".
std::string part(const std::string& disposition, const std::string& content, const std::string& extra = "") {
  return "--" + B + "\r\nContent-Disposition: " + disposition + "\r\n" + extra + "\r\n" + content + "\r\n";
}

}  // namespace

// Type and parameter names match regardless of case, and a quoted value may hold spaces and
// colons. A missing, empty or unterminated value is refused. So are a repeated boundary, a
// 2000-byte one, multipart/related and non-multipart types.
TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    std::string ct;
    std::string boundary;  // "" = refused
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"multipart/mixed; boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=abc;charset=utf-8", "abc"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data; boundary=\"abc", ""},
      {"multipart/related; boundary=abc", ""},
      {"application/octet-stream", ""},
      {"", ""},
      {"multipart/form-data; boundary=a; boundary=b", ""},
      {"multipart/form-data; boundary=" + std::string(2000, 'b'), ""},
  };
  for (const auto& c : cases) {
    auto b = zel::http::multipartBoundary(c.ct);
    if (c.boundary.empty()) {
      EXPECT_FALSE(b) << c.ct;
    } else {
      ASSERT_TRUE(b) << c.ct << ": " << b.error();
      EXPECT_EQ(*b, c.boundary) << c.ct;
    }
  }
}

TEST(Multipart, DispositionParameters) {
  // The filename* value is percent-encoded and replaces the plain filename; the type name comes
  // back lowercased.
  auto mt = zel::http::parseMediaType(
      "Form-Data; name=\"file\"; filename=\"C:\\dir\\a \\\"q\\\".AppImage\"; filename*=UTF-8''%E2%82%AC.bin");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "form-data");
  EXPECT_EQ(mt->param("name"), "file");
  EXPECT_EQ(mt->param("filename"), "\xE2\x82\xAC.bin") << "the extended value wins";
  auto win = zel::http::parseMediaType("form-data; name=file; filename=\"C:\\dir\\x.AppImage\"");
  ASSERT_TRUE(win);
  // A backslash before an ordinary character stays, so the Windows path survives.
  EXPECT_EQ(win->param("filename"), "C:\\dir\\x.AppImage") << "a backslash escapes only specials";
  // A parameter without "=value" and one with an empty name both fail the parse.
  EXPECT_FALSE(zel::http::parseMediaType("form-data; name"));
  EXPECT_FALSE(zel::http::parseMediaType("form-data; =x"));
}

TEST(Multipart, PartsAcrossEveryChunkSize) {
  // The length 36 is given because of the embedded NUL. The near-miss delimiters "--XyZ-boundar"
  // and "--XyZ-boundaryZ" must stay content.
  const std::string binary = std::string("a\r\n--XyZ-boundar\r\n--XyZ-boundaryZ\0\xff\r", 36) + std::string(3000, 'q');
  // The preamble before the first delimiter and the epilogue after the closing one are skipped.
  const std::string body = "preamble line\r\n\r\n" + part("form-data; name=\"a\"", "first") +
                           part("form-data; name=file; filename=\"/tmp/dir/up.AppImage\"", binary,
                                "Content-Type: application/octet-stream\r\n") +
                           part("attachment; name=\"file\"", "") + "--" + B + "--\r\nepilogue";
  // Chunks of 1 and 2 bytes split every delimiter and CRLF; the last size reads the whole body at
  // once.
  for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(13), size_t(64), size_t(4096), body.size()}) {
    Body src(body, chunk);
    MultipartReader r(src, B);
    std::vector<Part> parts;
    ASSERT_EQ(readAll(r, parts), "") << "chunk " << chunk;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "a");
    EXPECT_EQ(parts[0].content, "first");
    EXPECT_EQ(parts[1].name, "file");
    // The directory part of the sent filename is dropped.
    EXPECT_EQ(parts[1].file, "up.AppImage");
    EXPECT_EQ(parts[1].content, binary) << "chunk " << chunk;
    // A name is reported only for form-data dispositions.
    EXPECT_EQ(parts[2].name, "") << "not form-data";
    EXPECT_EQ(parts[2].content, "");
    // After the closing delimiter, asking again still gives null rather than an error.
    auto again = r.nextPart();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, nullptr);
  }
}

TEST(Multipart, BareLineFeedsAndFoldedHeaders) {
  // Bare LF line ends and a header continued on a tab-indented line must parse like CRLF ones.
  const std::string body = "--" + B + "\nContent-Disposition: form-data;\n\tname=\"file\"\n\nabc\n--" + B + "--\n";
  Body src(body, 5);
  MultipartReader r(src, B);
  std::vector<Part> parts;
  ASSERT_EQ(readAll(r, parts), "");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].content, "abc");
}

// Transport padding after the boundary is allowed whatever the line ends are;
// the first boundary line decides them with or without padding.
TEST(Multipart, BareLineFeedsAfterPaddedBoundary) {
  for (std::string pad : {"", " ", "\t", " \t  "}) {
    const std::string body = "--" + B + pad + "\nContent-Disposition: form-data; name=\"a\"\n\nabc\n--" + B + pad +
                             "\nContent-Disposition: form-data; name=\"b\"\n\nd\r\ne\n--" + B + "--\n";
    Body src(body, 3);
    MultipartReader r(src, B);
    std::vector<Part> parts;
    ASSERT_EQ(readAll(r, parts), "") << "padding \"" << pad << "\"";
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "a");
    EXPECT_EQ(parts[0].content, "abc");
    EXPECT_EQ(parts[1].name, "b");
    // In a body whose line ends are LF, a CRLF inside the content is data and is kept.
    EXPECT_EQ(parts[1].content, "d\r\ne");
  }
}

// Running out before any delimiter gives "NextPart: EOF", while running out inside a part body
// gives plain "unexpected EOF" from the part read. Oversized headers, by length or by count, are
// "message too large".
TEST(Multipart, BrokenBodies) {
  struct Case {
    std::string label, body, error;
  } cases[] = {
      {"no boundary at all", "just some text\r\nand more", "multipart: NextPart: EOF"},
      {"empty body", "", "multipart: NextPart: EOF"},
      {"ends inside a part", "--" + B + "\r\nContent-Disposition: form-data; name=x\r\n\r\npartial", "unexpected EOF"},
      {"ends inside headers", "--" + B + "\r\nContent-Disposition: form-da", "multipart: NextPart: unexpected EOF"},
      {"malformed header", "--" + B + "\r\nno colon here\r\n\r\nx\r\n--" + B + "--\r\n",
       "multipart: NextPart: malformed MIME header line: \"no colon here\""},
      {"absurd header", "--" + B + "\r\nX-Big: " + std::string(100000, 'h') + "\r\n\r\n", "multipart: message too large"},
      {"too many headers", "--" + B + "\r\n" + [] {
         // 200 distinct header lines, each small, to trip the count limit.
         std::string h;
         for (int i = 0; i < 200; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
         return h;
       }() + "\r\n",
       "multipart: message too large"},
      {"junk after a boundary", part("form-data; name=x", "1") + "--" + B + "-x\r\n",
       "multipart: unexpected line in Next(): \"--XyZ-boundary-x\\r\\n\""},
      {"endless preamble line", std::string(200000, 'p'), "multipart: NextPart: line too long"},
  };
  for (const auto& c : cases) {
    // 1000-byte chunks, since these cases are about content, not splitting.
    Body src(c.body, 1000);
    MultipartReader r(src, B);
    std::vector<Part> parts;
    EXPECT_EQ(readAll(r, parts), c.error) << c.label;
  }
}

TEST(Multipart, BodyErrorsPassThrough) {
  const std::string body = part("form-data; name=x", std::string(5000, 'x')) + "--" + B + "--\r\n";
  // The failure comes after 3000 of the part's 5000 content bytes, during the part read, and its
  // text must pass through unwrapped.
  Body src(body, 512, 3000, "http: request body too large");
  MultipartReader r(src, B);
  std::vector<Part> parts;
  EXPECT_EQ(readAll(r, parts), "http: request body too large");
  // Reached between parts: the next part's search fails with the same text.
  Body src2(body, 512, 3000, "http: request body too large");
  MultipartReader r2(src2, B);
  auto p = r2.nextPart();
  // nextPart reads only the headers, which lie within the first 3000 bytes.
  ASSERT_TRUE(p && *p);
  // Moving on must skip the rest of the first part, which runs into the failure.
  auto next = r2.nextPart();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "http: request body too large");
}

TEST(SaveMultipartFile, LimitAndOutcomes) {
  zel::testing::TempDir tmp;
  const std::string dst = tmp / "saved";
  // Limit 5 takes exactly 5 bytes. One byte more gives "file too large" with all 6 bytes saved. A
  // 1000-byte part under limit 10 stops after limit+1 = 11 bytes. Parts not named "file", and a
  // "file" part that is not form-data, do not count.
  struct Case {
    std::string label, body;
    int64_t limit;
    std::string err, file, content;
    int64_t bytes;
  } cases[] = {
      {"fits", part("form-data; name=\"file\"; filename=\"a/b.AppImage\"", "12345") + "--" + B + "--\r\n", 5, "",
       "b.AppImage", "12345", 5},
      {"one byte over", part("form-data; name=file; filename=x", "123456") + "--" + B + "--\r\n", 5,
       "file too large", "x", "123456", 6},
      {"far over: reads limit+1", part("form-data; name=file", std::string(1000, 'z')) + "--" + B + "--\r\n", 10,
       "file too large", "", std::string(11, 'z'), 11},
      {"skips other parts", part("form-data; name=name", "myapp") + part("form-data; name=file", "F") + "--" + B + "--\r\n",
       5, "", "", "F", 1},
      {"no file part", part("form-data; name=other; filename=y", "x") + "--" + B + "--\r\n", 5, "missing file", "", "", 0},
      {"file as attachment", part("attachment; name=file", "x") + "--" + B + "--\r\n", 5, "missing file", "", "", 0},
      {"cut short", "--" + B + "\r\nContent-Disposition: form-data; name=file; filename=f\r\n\r\nabc", 5, "save file failed: unexpected EOF",
       "f", "abc", 3},
      {"no boundary", "nothing", 5, "read multipart failed: multipart: NextPart: EOF", "", "", 0},
  };
  for (const auto& c : cases) {
    ::unlink(dst.c_str());
    Body src(c.body, 3);
    MultipartReader r(src, B);
    std::string file = "<unset>";
    int64_t bytes = -1;
    // Returns "" on success, otherwise the error text; file and bytes are outputs.
    EXPECT_EQ(zel::apps::saveMultipartFile(dst, r, c.limit, &file, &bytes), c.err) << c.label;
    // When no file part was reached, the outputs keep their values from before the call.
    if (c.err.starts_with("read multipart") || c.err == "missing file") {
      EXPECT_EQ(file, "<unset>") << c.label;
      continue;
    }
    EXPECT_EQ(file, c.file) << c.label;
    EXPECT_EQ(bytes, c.bytes) << c.label;
    // For "file too large" and "cut short", the destination still holds the bytes read.
    EXPECT_EQ(zel::testing::readFile(dst), c.content) << c.label;
  }
}

TEST(SaveMultipartFile, UnwritableDestinationStillDrainsThePart) {
  zel::testing::TempDir tmp;
  const std::string body = part("form-data; name=file", std::string(100, 'x')) + part("form-data; name=after", "y") +
                           "--" + B + "--\r\n";
  Body src(body, 16);
  MultipartReader r(src, B);
  std::string file;
  int64_t bytes = -1;
  // The parent directories do not exist, so creating the temporary file fails.
  auto err = zel::apps::saveMultipartFile(tmp / "no/such/dir/f", r, 1000, &file, &bytes);
  EXPECT_EQ(err, "create temp file failed: open " + (tmp / "no/such/dir/f") + ": no such file or directory");
  auto next = r.nextPart();
  // Despite that failure, the file part was read to its end, so the next part is the one after it.
  ASSERT_TRUE(next && *next) << "the reader moved on past the upload";
  EXPECT_EQ((*next)->formName(), "after");
}
