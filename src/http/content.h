// Replies that serve bytes as the content of a file, by the usual static-file
// rules: a type from the name, Last-Modified, byte ranges, conditional requests.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace zel::http {

// Serves content as a file named name, last modified at modtime (0: unknown, no
// Last-Modified and no date conditions):
// - Content-Type, unless already set: the type that the MIME database gives the
//   name's extension (text types with "; charset=utf-8"), else the one sniffed
//   from the first 512 bytes;
// - Last-Modified, Accept-Ranges: bytes, Content-Length;
// - If-Match, If-Unmodified-Since (412), If-None-Match, If-Modified-Since (304),
//   If-Range; there is no ETag, so only "*" matches an entity tag;
// - Range: one range as 206 with Content-Range, several as multipart/byteranges,
//   ranges that all start past the end as 416 with "Content-Range: bytes */<size>",
//   a malformed header as 416 "invalid range", ranges that together exceed the
//   content as no range at all;
// - HEAD: the same headers without the body.
void serveContent(const Request& req, Response& res, std::string_view name, std::time_t modtime,
                  std::string_view content);

// One byte range: `length` bytes from `start`.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The ranges of a Range header for content of `size` bytes, in the header's
// order, each cut to the content. An empty header gives none; nullopt with
// `noOverlap` set when every range starts past the end; nullopt otherwise when
// the header is malformed.
std::optional<std::vector<ByteRange>> parseRange(std::string_view header, std::int64_t size, bool* noOverlap);

// "Mon, 02 Jan 2006 15:04:05 GMT" of t.
std::string formatHTTPTime(std::time_t t);
// The three date forms of HTTP (IMF-fixdate, RFC 850, asctime); nullopt for
// anything else.
std::optional<std::time_t> parseHTTPTime(std::string_view s);

// The MIME type registered for the name's extension; "" when none is.
std::string typeByExtension(std::string_view name);

}  // namespace zel::http
