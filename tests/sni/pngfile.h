// Image files for the icon tests, made and read without the agent's codec: PNG
// files written chunk by chunk from given samples (any colour type, depth and
// interlacing), decoded through libpng's simplified API, and the ICO container
// taken apart.
#pragma once

#include <png.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel::testing {

inline void putBE32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

inline std::string pngChunk(const std::string& type, const std::string& data) {
  std::string out;
  putBE32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = type + data;
  out += body;
  putBE32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

// A PNG file of raw samples: `rows` holds height rows of width pixels packed as
// the format packs them (sub-byte samples filled from the high bits, 16-bit
// samples big-endian). With interlace, the rows are split into the seven Adam7
// passes. palette: R, G, B triples; trns: the tRNS chunk's bytes, if any.
struct PngSpec {
  std::uint32_t width = 1, height = 1;
  int colorType = 6, bitDepth = 8;
  bool interlace = false;
  std::string palette, trns;
  std::vector<std::string> rows;
};

inline int pngChannels(int colorType) {
  switch (colorType) {
    case 0: case 3: return 1;
    case 4: return 2;
    case 2: return 3;
    default: return 4;
  }
}

// The bits of pixel x of a packed row.
inline std::uint64_t pixelBits(const std::string& row, std::uint32_t x, int bitsPerPixel) {
  std::uint64_t v = 0;
  for (int b = 0; b < bitsPerPixel; ++b) {
    const std::uint64_t bit = static_cast<std::uint64_t>(x) * bitsPerPixel + b;
    const int byte = static_cast<unsigned char>(row[bit / 8]);
    v = v << 1 | ((byte >> (7 - bit % 8)) & 1);
  }
  return v;
}

inline std::string packRow(const std::vector<std::uint64_t>& pixels, int bitsPerPixel) {
  std::string row((pixels.size() * bitsPerPixel + 7) / 8, '\0');
  for (std::size_t x = 0; x < pixels.size(); ++x)
    for (int b = 0; b < bitsPerPixel; ++b)
      if ((pixels[x] >> (bitsPerPixel - 1 - b)) & 1) {
        const std::size_t bit = x * bitsPerPixel + b;
        row[bit / 8] = static_cast<char>(row[bit / 8] | (0x80 >> (bit % 8)));
      }
  return row;
}

inline std::string makePng(const PngSpec& s) {
  const int bpp = pngChannels(s.colorType) * s.bitDepth;
  std::string raw;  // filter byte 0 before every row of every pass
  auto addPass = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t dx, std::uint32_t dy) {
    if (x0 >= s.width || y0 >= s.height) return;
    for (std::uint32_t y = y0; y < s.height; y += dy) {
      std::vector<std::uint64_t> px;
      for (std::uint32_t x = x0; x < s.width; x += dx) px.push_back(pixelBits(s.rows[y], x, bpp));
      raw += '\0';
      if (bpp >= 8) {
        for (auto v : px)
          for (int k = bpp / 8 - 1; k >= 0; --k) raw += static_cast<char>((v >> (8 * k)) & 0xff);
      } else {
        raw += packRow(px, bpp);
      }
    }
  };
  if (s.interlace) {
    const std::uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : passes) addPass(p[0], p[1], p[2], p[3]);
  } else {
    addPass(0, 0, 1, 1);
  }
  uLongf zlen = compressBound(raw.size());
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                6) != Z_OK)
    throw std::runtime_error("compress2");
  z.resize(zlen);
  std::string ihdr;
  putBE32(ihdr, s.width);
  putBE32(ihdr, s.height);
  ihdr += static_cast<char>(s.bitDepth);
  ihdr += static_cast<char>(s.colorType);
  ihdr += '\0';
  ihdr += '\0';
  ihdr += static_cast<char>(s.interlace ? 1 : 0);
  std::string out = "\x89PNG\r\n\x1a\n";
  out += pngChunk("IHDR", ihdr);
  if (!s.palette.empty()) out += pngChunk("PLTE", s.palette);
  if (!s.trns.empty()) out += pngChunk("tRNS", s.trns);
  out += pngChunk("IDAT", z);
  out += pngChunk("IEND", "");
  return out;
}

// An image as libpng's simplified API reads it: straight 8-bit RGBA.
struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pix;
  std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {pix[i], pix[i + 1], pix[i + 2], pix[i + 3]};
  }
};

inline std::optional<Rgba> readRgba(const std::string& file) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Rgba out{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.pix.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

// The PNG's colour type and depth, from its IHDR.
inline std::pair<int, int> pngForm(const std::string& file) {
  if (file.size() < 29) return {-1, -1};
  return {static_cast<unsigned char>(file[25]), static_cast<unsigned char>(file[24])};
}

// One-image ICO files: the directory entry's fields and the image bytes.
struct Ico {
  int width = -1, height = -1, planes = -1, bits = -1;
  std::uint32_t size = 0, offset = 0;
  std::string image;
};

inline std::optional<Ico> readIco(const std::string& f) {
  auto le16 = [&](std::size_t at) { return static_cast<unsigned char>(f[at]) | static_cast<unsigned char>(f[at + 1]) << 8; };
  auto le32 = [&](std::size_t at) { return static_cast<std::uint32_t>(le16(at)) | static_cast<std::uint32_t>(le16(at + 2)) << 16; };
  if (f.size() < 22 || le16(0) != 0 || le16(2) != 1 || le16(4) != 1) return std::nullopt;
  Ico ico;
  ico.width = static_cast<unsigned char>(f[6]);
  ico.height = static_cast<unsigned char>(f[7]);
  ico.planes = le16(10);
  ico.bits = le16(12);
  ico.size = le32(14);
  ico.offset = le32(18);
  if (ico.offset > f.size() || f.size() - ico.offset != ico.size) return std::nullopt;
  ico.image = f.substr(ico.offset);
  return ico;
}

}  // namespace zel::testing
