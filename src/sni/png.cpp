#include "sni/png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace zel::sni {

// libpng reports errors by longjmp. Every function below that calls setjmp keeps
// only plain pointers and numbers in its own frame, so the jump skips no
// destructor; what it fills is owned by its caller.
namespace {

struct Codec {
  std::string error;
  // Reading: the rest of the input.
  std::string_view in;
  // Writing: the output so far.
  std::string* out = nullptr;
};

[[noreturn]] void onError(png_structp png, png_const_charp msg) {
  auto* c = static_cast<Codec*>(png_get_error_ptr(png));
  if (c->error.empty()) c->error = std::string("png: ") + msg;
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void readBytes(png_structp png, png_bytep dst, png_size_t n) {
  auto* c = static_cast<Codec*>(png_get_io_ptr(png));
  if (c->in.size() < n) {
    c->error = "unexpected EOF";
    png_error(png, "unexpected EOF");
  }
  std::memcpy(dst, c->in.data(), n);
  c->in.remove_prefix(n);
}

void writeBytes(png_structp png, png_bytep src, png_size_t n) {
  auto* c = static_cast<Codec*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    c->out->append(reinterpret_cast<const char*>(src), n);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) png_error(png, "out of memory");
}

void flushBytes(png_structp) {}

// What the writer needs besides the rows.
struct WriteSpec {
  int width, height, colorType, bitDepth;
  const png_color* palette;  // Palette only
  int paletteSize;
  const png_byte* trans;  // alpha of the first transCount palette entries
  int transCount;
};

bool writeRows(png_structp png, png_infop info, const WriteSpec& spec, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(spec.width), static_cast<png_uint_32>(spec.height),
               spec.bitDepth, spec.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (spec.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, spec.palette, spec.paletteSize);
    if (spec.transCount > 0) png_set_tRNS(png, info, spec.trans, spec.transCount, nullptr);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// Encodes rows of rowBytes bytes each.
std::expected<std::string, std::string> encodeRows(const WriteSpec& spec, const std::uint8_t* pix,
                                                   std::size_t rowBytes) {
  Codec c;
  std::string out;
  c.out = &out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &c, onError, onWarning);
  if (!png) return std::unexpected("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected("png: out of memory");
  }
  png_set_write_fn(png, &c, writeBytes, flushBytes);
  std::vector<png_bytep> rows(static_cast<std::size_t>(spec.height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = const_cast<png_bytep>(pix + y * rowBytes);
  const bool ok = writeRows(png, info, spec, rows.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::unexpected(c.error.empty() ? std::string("png: encoding failed") : c.error);
  return out;
}

bool validSize(int w, int h) { return w > 0 && h > 0 && w <= kMaxIconSide && h <= kMaxIconSide; }

std::string sizeError(std::int64_t w, std::int64_t h) {
  return fmt::format("png: image too large: {}x{} (at most {}x{})", w, h, kMaxIconSide, kMaxIconSide);
}

// The header and the transforms that bring the picture into its kept form; the
// picture's fields are filled from what libpng then reports.
bool readHeader(png_structp png, png_infop info, DecodedImage& img) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (w > kMaxIconSide || h > kMaxIconSide) {
    static_cast<Codec*>(png_get_error_ptr(png))->error = sizeError(w, h);
    return false;
  }
  const int ct = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (ct == PNG_COLOR_TYPE_PALETTE) {
    if (depth < 8) png_set_packing(png);
  } else {
    if (ct == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.colorType = static_cast<DecodedImage::ColorType>(png_get_color_type(png, info));
  img.bitDepth = png_get_bit_depth(png, info);
  if (img.colorType == DecodedImage::Palette) {
    png_colorp plte = nullptr;
    int n = 0;
    png_get_PLTE(png, info, &plte, &n);
    png_bytep trans = nullptr;
    int nTrans = 0;
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_get_tRNS(png, info, &trans, &nTrans, nullptr);
    img.palette.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      img.palette[i] = {plte[i].red, plte[i].green, plte[i].blue, i < nTrans ? trans[i] : png_byte(255)};
  }
  return true;
}

bool readPixels(png_structp png, png_infop info, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  (void)info;
  return true;
}

}  // namespace

int DecodedImage::channels() const {
  switch (colorType) {
    case Grey:
    case Palette: return 1;
    case GreyAlpha: return 2;
    case RGB: return 3;
    case RGBA: return 4;
  }
  return 4;
}

std::expected<std::string, std::string> encodePNG(const PremultipliedImage& img) {
  if (!validSize(img.width, img.height) || img.pix.size() != static_cast<std::size_t>(img.width) * img.height * 4)
    return std::unexpected(fmt::format("png: invalid image {}x{}", img.width, img.height));
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  const std::uint8_t* p = img.pix.data();
  bool opaque = true;
  for (std::size_t i = 0; i < n && opaque; ++i) opaque = p[4 * i + 3] == 255;
  std::vector<std::uint8_t> straight;
  if (opaque) {
    straight.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&straight[3 * i], p + 4 * i, 3);
  } else {
    straight.resize(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* s = p + 4 * i;
      std::uint8_t* d = &straight[4 * i];
      const std::uint32_t a = s[3];
      if (a == 255) {
        std::memcpy(d, s, 4);
      } else if (a == 0) {
        std::memset(d, 0, 4);
      } else {
        for (int k = 0; k < 3; ++k) d[k] = static_cast<std::uint8_t>(s[k] * 65535u / a >> 8);
        d[3] = static_cast<std::uint8_t>(a);
      }
    }
  }
  const int channels = opaque ? 3 : 4;
  return encodeRows({img.width, img.height, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, 8, nullptr, 0,
                     nullptr, 0},
                    straight.data(), static_cast<std::size_t>(img.width) * channels);
}

std::expected<std::string, std::string> encodePNG(const DecodedImage& img) {
  if (!validSize(img.width, img.height) || img.pix.size() != img.rowBytes() * img.height ||
      (img.colorType == DecodedImage::Palette && (img.palette.empty() || img.palette.size() > 256)))
    return std::unexpected(fmt::format("png: invalid image {}x{}", img.width, img.height));
  std::vector<png_color> plte;
  std::vector<png_byte> trans;
  for (const auto& e : img.palette) {
    plte.push_back({e[0], e[1], e[2]});
    trans.push_back(e[3]);
  }
  // tRNS holds the alphas up to the last entry that is not opaque.
  while (!trans.empty() && trans.back() == 255) trans.pop_back();
  return encodeRows({img.width, img.height, img.colorType, img.bitDepth, plte.data(), static_cast<int>(plte.size()),
                     trans.data(), static_cast<int>(trans.size())},
                    img.pix.data(), img.rowBytes());
}

PremultipliedImage premultiplied(const DecodedImage& img) {
  PremultipliedImage out{img.width, img.height, {}};
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  out.pix.resize(n * 4);
  const int ch = img.channels();
  const bool wide = img.bitDepth == 16;
  const std::uint8_t* p = img.pix.data();
  // Sample k of pixel i, widened to 16 bits.
  auto sample = [&](std::size_t i, int k) -> std::uint32_t {
    if (wide) return static_cast<std::uint32_t>(p[(i * ch + k) * 2]) << 8 | p[(i * ch + k) * 2 + 1];
    return p[i * ch + k] * 0x101u;
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t r, g, b, a = 0xffff;
    switch (img.colorType) {
      case DecodedImage::Grey: r = g = b = sample(i, 0); break;
      case DecodedImage::GreyAlpha: r = g = b = sample(i, 0), a = sample(i, 1); break;
      case DecodedImage::RGB: r = sample(i, 0), g = sample(i, 1), b = sample(i, 2); break;
      case DecodedImage::RGBA: r = sample(i, 0), g = sample(i, 1), b = sample(i, 2), a = sample(i, 3); break;
      case DecodedImage::Palette:
      default: {
        // An index past the palette reads as opaque black.
        const std::size_t idx = p[i];
        const std::array<std::uint8_t, 4> e = idx < img.palette.size() ? img.palette[idx]
                                                                        : std::array<std::uint8_t, 4>{0, 0, 0, 255};
        r = e[0] * 0x101u, g = e[1] * 0x101u, b = e[2] * 0x101u, a = e[3] * 0x101u;
      }
    }
    std::uint8_t* d = &out.pix[4 * i];
    d[0] = static_cast<std::uint8_t>(r * a / 0xffff >> 8);
    d[1] = static_cast<std::uint8_t>(g * a / 0xffff >> 8);
    d[2] = static_cast<std::uint8_t>(b * a / 0xffff >> 8);
    d[3] = static_cast<std::uint8_t>(a >> 8);
  }
  return out;
}

std::expected<DecodedImage, std::string> decodePNG(std::string_view data) {
  if (data.empty()) return std::unexpected("EOF");
  if (data.size() < 8) return std::unexpected("unexpected EOF");
  if (png_sig_cmp(reinterpret_cast<png_const_bytep>(data.data()), 0, 8) != 0)
    return std::unexpected("png: invalid format: not a PNG file");

  Codec c;
  c.in = data;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, onError, onWarning);
  if (!png) return std::unexpected("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected("png: out of memory");
  }
  png_set_read_fn(png, &c, readBytes);
  DecodedImage img;
  bool ok = readHeader(png, info, img);
  if (ok) {
    if (png_get_rowbytes(png, info) != img.rowBytes()) {
      c.error = "png: unexpected row layout";
      ok = false;
    }
  }
  if (ok) {
    std::vector<png_bytep> rows(static_cast<std::size_t>(img.height));
    img.pix.resize(img.rowBytes() * img.height);
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = img.pix.data() + y * img.rowBytes();
    ok = readPixels(png, info, rows.data());
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::unexpected(c.error.empty() ? std::string("png: decoding failed") : c.error);
  return img;
}

}  // namespace zel::sni
