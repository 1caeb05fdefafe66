// Pictures of tray icons and their PNG form, through libpng.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zel::sni {

// Icons larger than this on either side are refused, from the bus and from files:
// tray icons are tiny, and the bound keeps every size computation small.
inline constexpr std::int64_t kMaxIconSide = 4096;
// Icon files larger than this are not read.
inline constexpr std::int64_t kMaxIconFileBytes = 64 << 20;

// The working picture: 8-bit R, G, B, A per pixel, row by row, whose colour
// samples are taken as already multiplied by their alpha.
struct PremultipliedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;  // width * height * 4
};

// A picture decoded from a PNG file, kept in the file's own form: its colour type
// and sample depth, straight alpha. Samples narrower than a byte are widened to 8
// bits (grey scaled, palette indices one per byte), a tRNS colour key becomes an
// alpha channel, and 16-bit samples stay big-endian.
struct DecodedImage {
  enum ColorType : int { Grey = 0, RGB = 2, Palette = 3, GreyAlpha = 4, RGBA = 6 };
  int width = 0;
  int height = 0;
  ColorType colorType = RGBA;
  int bitDepth = 8;  // 8 or 16; always 8 for Palette
  std::vector<std::array<std::uint8_t, 4>> palette;  // R, G, B, A (A from tRNS, else 255)
  std::vector<std::uint8_t> pix;                    // rows of width * channels * bitDepth/8 bytes

  int channels() const;
  std::size_t rowBytes() const { return static_cast<std::size_t>(width) * channels() * (bitDepth / 8); }
};

// A PNG file of the picture at the default compression level: colour type 2 when
// every pixel is opaque, else 6, with the premultiplied samples made straight
// (c * 65535 / a / 256, low eight bits; alpha 0 is written 0, 0, 0, 0).
std::expected<std::string, std::string> encodePNG(const PremultipliedImage& img);
// A PNG file in the picture's own colour type and depth.
std::expected<std::string, std::string> encodePNG(const DecodedImage& img);

// The picture drawn onto a premultiplied image: each sample scaled to 16 bits,
// multiplied by alpha (c * a / 65535) and cut back to 8 bits.
PremultipliedImage premultiplied(const DecodedImage& img);

// Decodes a PNG file's bytes. Errors: "EOF" for no bytes, "unexpected EOF" for a
// cut file, "png: invalid format: not a PNG file", "png: image too large: …",
// or "png: " and libpng's own message.
std::expected<DecodedImage, std::string> decodePNG(std::string_view data);

}  // namespace zel::sni
