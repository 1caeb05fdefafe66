// The ICO container as the tray routes write it: one image, stored as a PNG.
#pragma once

#include <string>
#include <string_view>

namespace zel::sni {

// A 6-byte header (reserved 0, type 1, one image), one 16-byte directory entry
// (width and height modulo 256, so 256 is written 0; no palette; one plane; 32
// bits per pixel; the PNG's length; offset 22), then the PNG itself. Numbers are
// little-endian.
std::string icoFile(int width, int height, std::string_view png);

}  // namespace zel::sni
