// Content-type sniffing after the WHATWG MIME Sniffing algorithm, restricted to
// the types a server may claim without the client's help.
#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace zel::http {
namespace {

// Only this many leading bytes are examined, by the signatures and the binary scan alike.
constexpr size_t kSniffLen = 512;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }  // tag-terminating byte

std::string_view skipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

bool startsWith(std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; }

// <TAG followed by a tag-terminating byte, case-insensitive, after white space.
bool htmlSig(std::string_view d, std::string_view tag) {
  d = skipWS(d);
  // One byte past the tag is required, so data ending right after "<p" does not count as HTML.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    // ANDing with 0xDF clears the 0x20 bit, turning "h" (0x68) into "H" (0x48); it is applied only
    // where the tag holds a letter, so "!" and "-" must match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<unsigned char>(tag[i])) return false;
  }
  // The byte after the tag must be a space or ">", so "<BODY>" does not match "<B" and the order
  // of overlapping tags in the list does not matter.
  return isTT(static_cast<unsigned char>(d[tag.size()]));
}

bool masked(std::string_view d, std::string_view mask, std::string_view pat, bool skip) {
  if (skip) d = skipWS(d);
  if (d.size() < pat.size()) return false;
  // Each data byte is ANDed with its mask byte before comparing, so positions where the mask is
  // zero match anything.
  for (size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  // The first four bytes, read big-endian, give the box length; it must be a multiple of four and
  // lie within the examined bytes.
  uint32_t box = (uint32_t{u(0)} << 24) | (uint32_t{u(1)} << 16) | (uint32_t{u(2)} << 8) | u(3);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Four-byte entries from offset 8 to the box end are scanned for a leading "mp4"; with box = 24,
  // offsets 8, 16 and 20 are checked.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool isBinary(unsigned char b) {
  // None of the white-space bytes that isWS accepts fall in these ranges, so text with tabs or
  // line breaks stays text.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

using namespace std::string_view_literals;

}  // namespace

std::string sniffContentType(std::string_view data) {
  // Empty data matches no signature and has no binary byte, so it ends as plain text.
  std::string_view d = data.substr(0, kSniffLen);

  static constexpr std::array html = {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv,
                                      "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv,
                                      "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv};
  // HTML tags and the XML declaration may follow leading white space; every later signature must
  // start at the first byte.
  for (auto tag : html)
    if (htmlSig(d, tag)) return "text/html; charset=utf-8";
  if (startsWith(skipWS(d), "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(d, "%PDF-")) return "application/pdf";
  if (startsWith(d, "%!PS-Adobe-")) return "application/postscript";
  if (startsWith(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Signatures holding a zero byte use the sv suffix, since a plain literal converted to
  // string_view would stop at the first zero.
  if (startsWith(d, "\x00\x00\x01\x00"sv) || startsWith(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (startsWith(d, "BM")) return "image/bmp";
  if (startsWith(d, "GIF87a") || startsWith(d, "GIF89a")) return "image/gif";
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false))
    return "image/webp";
  if (startsWith(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (startsWith(d, "\xFF\xD8\xFF")) return "image/jpeg";

  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false))
    return "audio/aiff";
  if (startsWith(d, "ID3")) return "audio/mpeg";
  if (startsWith(d, "OggS\x00"sv)) return "application/ogg";
  if (startsWith(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false))
    return "video/avi";
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false))
    return "audio/wave";
  if (mp4(d)) return "video/mp4";
  if (startsWith(d, "\x1A\x45\xDF\xA3")) return "video/webm";

  // Mask and pattern are given an explicit length of 36 for the same reason; only the last two
  // positions are compared.
  if (masked(d, std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                 "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF", 36),
             std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP", 36),
             false))
    return "application/vnd.ms-fontobject";
  if (startsWith(d, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (startsWith(d, "OTTO")) return "font/otf";
  if (startsWith(d, "ttcf")) return "font/collection";
  if (startsWith(d, "wOFF")) return "font/woff";
  if (startsWith(d, "wOF2")) return "font/woff2";

  if (startsWith(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith(d, "PK\x03\x04")) return "application/zip";
  if (startsWith(d, "Rar!\x1A\x07\x00"sv) || startsWith(d, "Rar!\x1A\x07\x01\x00"sv))
    return "application/x-rar-compressed";
  if (startsWith(d, "\x00\x61\x73\x6D"sv)) return "application/wasm";

  // No signature matched: a single binary byte among the examined ones makes the body opaque.
  for (unsigned char b : d)
    if (isBinary(b)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace zel::http
