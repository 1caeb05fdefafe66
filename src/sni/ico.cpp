#include "sni/ico.h"

#include <cstdint>

namespace zel::sni {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::string icoFile(int width, int height, std::string_view png) {
  constexpr std::uint32_t kHeaderAndEntry = 6 + 16;
  std::string out;
  out.reserve(kHeaderAndEntry + png.size());
  put16(out, 0);  // reserved
  put16(out, 1);  // icon
  put16(out, 1);  // one image
  out += static_cast<char>(static_cast<std::uint8_t>(width));
  out += static_cast<char>(static_cast<std::uint8_t>(height));
  out += '\0';    // no palette
  out += '\0';    // reserved
  put16(out, 1);  // colour planes
  put16(out, 32);  // bits per pixel
  put32(out, static_cast<std::uint32_t>(png.size()));
  put32(out, kHeaderAndEntry);
  out.append(png);
  return out;
}

}  // namespace zel::sni
