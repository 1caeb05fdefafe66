/*
 * Builds the bytes of a reply's head, its chunks and a fixed closing error reply. formatHead first
 * settles framing against the protocol version, changing the Head that the caller reads back. It
 * then writes the status line, the handler's headers minus the three the server owns, Date, and
 * the framing and Connection headers. appendChunk and kLastChunk then frame a chunked body.
 */
#include "http/wire.h"

#include <strings.h>

#include <ostream>  // boost/core/detail/string_view.hpp needs it complete

#include <boost/beast/http/status.hpp>

#include <cstdio>
#include <ctime>

namespace zel::http::wire {
namespace {

// The Date header changes once a second; each thread keeps its last text.
const std::string& httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  // text.empty() forces the first render on each thread, whatever last holds.
  if (now != last || text.empty()) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

bool is(std::string_view a, const char* b) {
  // Case-insensitive match of the whole string: because the lengths are compared first, a key that
  // only begins with b does not match.
  return a.size() == std::char_traits<char>::length(b) && ::strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

std::string_view reasonPhrase(unsigned status) {
  auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return {r.data(), r.size()};
}

std::string formatHead(Head& head, const std::vector<std::pair<std::string, std::string>>& headers) {
  // Chunked framing needs HTTP/1.1, so a 1.0 client gets a body ended by close. Any
  // close-delimited body turns keepAlive off, and the caller sees both changes through head.
  if (head.framing == Framing::Chunked && head.http10) head.framing = Framing::Close;
  if (head.framing == Framing::Close) head.keepAlive = false;

  std::string out;
  out.reserve(160);
  out += head.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(head.status);
  out += ' ';
  out += reasonPhrase(head.status);
  out += "\r\n";
  for (auto& [k, v] : headers) {
    if (is(k, "Transfer-Encoding") || is(k, "Content-Length") || is(k, "Connection")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  switch (head.framing) {
    case Framing::Length:
      // No Content-Length for 1xx, 204 or 304 replies, which carry no body.
      if (head.status >= 200 && head.status != 204 && head.status != 304)
        out += "Content-Length: " + std::to_string(head.length) + "\r\n";
      break;
    case Framing::Chunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::Close:
    case Framing::NoBody:
      break;
  }
  if (!head.keepAlive) {
    out += "Connection: close\r\n";
  } else if (head.http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

void appendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  char hex[24];
  // The size is lowercase hex without padding, e.g. 300 bytes gives "12c\r\n".
  int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
  out.append(hex, static_cast<std::size_t>(n));
  out.append(data);
  out += "\r\n";
}

std::string closingReply(unsigned status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reasonPhrase(status);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace zel::http::wire
