// Content sniffing: one of the known types, the same answer every time, and
// decided by the first 512 bytes alone.
#include <algorithm>
#include <set>
#include <string>

#include "http/sniff.h"
#include "support.h"

using zel::fuzz::show;
using zel::http::sniffContentType;

namespace {

const std::set<std::string> kTypes = {
    "text/html; charset=utf-8", "text/xml; charset=utf-8", "application/pdf", "application/postscript",
    "text/plain; charset=utf-16be", "text/plain; charset=utf-16le", "text/plain; charset=utf-8",
    "image/x-icon", "image/bmp", "image/gif", "image/webp", "image/png", "image/jpeg", "audio/aiff",
    "audio/mpeg", "application/ogg", "audio/midi", "video/avi", "audio/wave", "video/mp4", "video/webm",
    "application/vnd.ms-fontobject", "font/ttf", "font/otf", "font/collection", "font/woff", "font/woff2",
    "application/x-gzip", "application/zip", "application/x-rar-compressed", "application/wasm",
    "application/octet-stream"};

// Bytes that no text holds (WHATWG's binary data bytes).
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string d(reinterpret_cast<const char*>(data), size);
  const auto type = sniffContentType(d);
  CHECK(kTypes.count(type), "unknown type " + show(type) + " for " + show(d.substr(0, 64)));
  CHECK(sniffContentType(d) == type, "changed on a second look at " + show(d.substr(0, 64)));

  const std::string head = d.substr(0, 512);
  CHECK(sniffContentType(head) == type, "looked past 512 bytes of " + show(head.substr(0, 64)));
  // Whatever follows the first 512 bytes does not count.
  if (head.size() == 512)
    for (const std::string& tail : {std::string(600, '\0'), std::string(600, 'a'), std::string(d.rbegin(), d.rend())})
      CHECK(sniffContentType(head + tail) == type, "tail changed the type of " + show(head.substr(0, 64)));

  // Plain text and unknown binary are told apart by the binary bytes alone.
  const bool binary = std::any_of(head.begin(), head.end(), [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
  if (type == "application/octet-stream") CHECK(binary, "octet-stream without a binary byte: " + show(head));
  if (type == "text/plain; charset=utf-8" && !head.starts_with("\xEF\xBB\xBF"))
    CHECK(!binary, "text with a binary byte: " + show(head));
  return 0;
}
