// How a reply looks on the wire: the status line and headers, chunk framing and
// the size rule that chooses between a Content-Length and chunked framing. Shared
// by handlers' replies (written from a handler thread) and streams (written by
// the loop), so that both frame alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::http::wire {

// A reply that the handler gave whole and that is at most this long goes out
// with a Content-Length; a longer one is chunked (unless the handler set a
// Content-Length itself). The figure is Go's: its server buffers this much
// before it has to decide.
inline constexpr std::size_t kShortReply = 2048;

// The bytes that content sniffing looks at.
inline constexpr std::size_t kSniffLen = 512;

// How the body of a reply is delimited.
enum class Framing {
  Length,    // Content-Length (given as `length`)
  Chunked,   // Transfer-Encoding: chunked (HTTP/1.1 only)
  Close,     // neither: the body ends when the connection closes (HTTP/1.0)
  NoBody,    // neither, and no body follows (HEAD of a reply of unknown length)
};

struct Head {
  unsigned status = 200;
  bool http10 = false;
  bool keepAlive = true;
  Framing framing = Framing::Length;
  std::size_t length = 0;
};

// "HTTP/1.1 200 OK\r\n", the handler's headers (minus the framing headers the
// server owns: Content-Length, Transfer-Encoding, Connection), Date, framing and
// connection headers, and the empty line. A keep-alive reply with Framing::Close
// is turned into a closing one: the caller reads head.keepAlive afterwards.
std::string formatHead(Head& head, const std::vector<std::pair<std::string, std::string>>& headers);

// Appends one chunk ("<hex size>\r\n<data>\r\n"); nothing for empty data, which
// would read as the last chunk.
void appendChunk(std::string& out, std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// "Not Found" for 404 and so on; "" for a code without a name.
std::string_view reasonPhrase(unsigned status);

// A small complete reply that closes the connection, for requests that never
// reach a route (a malformed request, a head over the limit).
std::string closingReply(unsigned status, std::string_view body);

}  // namespace zel::http::wire
