#include "sni/png.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>

namespace zel::sni {

// libpng reports errors by longjmp. Every function below that calls setjmp keeps
// only plain pointers and numbers in its own frame, so the jump skips no
// destructor; what it fills is owned by its caller.
namespace {

// Memory for libpng and zlib, kept per thread between encodings: each encoding
// asks for the same few blocks (zlib's window and tables, some 300 KiB), and fresh
// pages cost a fault each, which on a virtual machine is much of the time of a
// small picture's encoding.
class BlockCache {
 public:
  ~BlockCache() {
    for (auto& b : free_) std::free(b.second);
  }
  void* get(std::size_t n) {
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if (it->first == n) {
        void* p = it->second;
        kept_ -= n;
        free_.erase(it);
        sizes_.emplace_back(p, n);
        return p;
      }
    void* p = std::malloc(n);
    if (p) sizes_.emplace_back(p, n);
    return p;
  }
  void put(void* p) {
    if (!p) return;
    std::size_t n = 0;
    for (auto it = sizes_.begin(); it != sizes_.end(); ++it)
      if (it->first == p) {
        n = it->second;
        sizes_.erase(it);
        break;
      }
    if (n && kept_ + n <= kKeep && free_.size() < 32) {
      free_.emplace_back(n, p);
      kept_ += n;
    } else {
      std::free(p);
    }
  }

 private:
  static constexpr std::size_t kKeep = 1 << 20;
  std::vector<std::pair<std::size_t, void*>> free_;
  std::vector<std::pair<void*, std::size_t>> sizes_;  // blocks handed out
  std::size_t kept_ = 0;
};

thread_local BlockCache blocks;

png_voidp blockAlloc(png_structp, png_alloc_size_t n) { return blocks.get(n); }
void blockFree(png_structp, png_voidp p) { blocks.put(p); }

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

// What the writer writes. Rows are made one at a time, so that no converted copy
// of the whole picture is ever held.
struct WriteSpec {
  int width, height, colorType, bitDepth;
  std::size_t rowBytes;
  // Row y, either in the picture itself or made in scratch (rowBytes long).
  const std::uint8_t* (*row)(const void* src, int y, std::uint8_t* scratch);
  const void* src;
  const png_color* palette = nullptr;  // Palette only
  int paletteSize = 0;
  const png_byte* trans = nullptr;  // alpha of the first transCount palette entries
  int transCount = 0;
};

bool writeRows(png_structp png, png_infop info, const WriteSpec& spec, std::uint8_t* scratch) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(spec.width), static_cast<png_uint_32>(spec.height),
               spec.bitDepth, spec.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (spec.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, spec.palette, spec.paletteSize);
    if (spec.transCount > 0) png_set_tRNS(png, info, spec.trans, spec.transCount, nullptr);
  }
  png_write_info(png, info);
  for (int y = 0; y < spec.height; ++y) png_write_row(png, spec.row(spec.src, y, scratch));
  png_write_end(png, nullptr);
  return true;
}

std::expected<std::string, std::string> encodeRows(const WriteSpec& spec) {
  Codec c;
  std::string out;
  out.reserve(spec.rowBytes * spec.height / 4 + 1024);  // fewer copies as it grows
  c.out = &out;
  png_structp png =
      png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &c, onError, onWarning, nullptr, blockAlloc, blockFree);
  if (!png) return std::unexpected("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected("png: out of memory");
  }
  png_set_write_fn(png, &c, writeBytes, flushBytes);
  // One filter for every row and zlib's run-length strategy, at the default level:
  // three to five times faster than libpng's per-row filter choice with zlib's
  // default strategy; about as small for icons with flat areas, up to twice as
  // large for pictures without any.
  png_set_compression_strategy(png, Z_RLE);
  if (spec.colorType != PNG_COLOR_TYPE_PALETTE) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  std::vector<std::uint8_t> scratch(spec.rowBytes);
  const bool ok = writeRows(png, info, spec, scratch.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::unexpected(c.error.empty() ? std::string("png: encoding failed") : c.error);
  return out;
}

// Straight samples of premultiplied ones, by alpha and sample: ⌊⌊c × 65535 ÷ a⌋ ÷
// 256⌋, low eight bits. A table: a division per sample costs more than the
// compression of a large icon.
const std::array<std::array<std::uint8_t, 256>, 256>& straightTable() {
  static const auto table = [] {
    std::array<std::array<std::uint8_t, 256>, 256> t{};
    for (std::uint32_t a = 1; a < 256; ++a)
      for (std::uint32_t c = 0; c < 256; ++c) t[a][c] = static_cast<std::uint8_t>(c * 65535u / a >> 8);
    return t;
  }();
  return table;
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
  bool opaque = true;
  for (std::size_t i = 0; i < n && opaque; ++i) opaque = img.pix[4 * i + 3] == 255;
  // Opaque: the colour samples as they are.
  auto rgbRow = [](const void* src, int y, std::uint8_t* d) -> const std::uint8_t* {
    const auto& im = *static_cast<const PremultipliedImage*>(src);
    const std::uint8_t* s = im.pix.data() + static_cast<std::size_t>(y) * im.width * 4;
    for (int x = 0; x < im.width; ++x) std::memcpy(d + 3 * x, s + 4 * x, 3);
    return d;
  };
  // Otherwise straight samples; alpha 0 is written as 0, 0, 0, 0.
  auto rgbaRow = [](const void* src, int y, std::uint8_t* d) -> const std::uint8_t* {
    const auto& im = *static_cast<const PremultipliedImage*>(src);
    const std::uint8_t* s = im.pix.data() + static_cast<std::size_t>(y) * im.width * 4;
    const auto& table = straightTable();
    for (int x = 0; x < im.width; ++x, s += 4) {
      std::uint8_t* o = d + 4 * x;
      const std::uint8_t a = s[3];
      if (a == 255) {
        std::memcpy(o, s, 4);
      } else if (a == 0) {
        std::memset(o, 0, 4);
      } else {
        const auto& byAlpha = table[a];
        o[0] = byAlpha[s[0]];
        o[1] = byAlpha[s[1]];
        o[2] = byAlpha[s[2]];
        o[3] = a;
      }
    }
    return d;
  };
  return encodeRows({img.width, img.height, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, 8,
                     static_cast<std::size_t>(img.width) * (opaque ? 3 : 4), opaque ? +rgbRow : +rgbaRow, &img});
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
  auto direct = [](const void* src, int y, std::uint8_t*) -> const std::uint8_t* {
    const auto& im = *static_cast<const DecodedImage*>(src);
    return im.pix.data() + static_cast<std::size_t>(y) * im.rowBytes();
  };
  return encodeRows({img.width, img.height, img.colorType, img.bitDepth, img.rowBytes(), direct, &img, plte.data(),
                     static_cast<int>(plte.size()), trans.data(), static_cast<int>(trans.size())});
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
