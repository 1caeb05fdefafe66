// Tray icons: the choice among an item's pixel images, the conversion and PNG
// rules, icon files found by name, the ICO container, and the whole fetch against
// items of "other processes" on a real bus.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common.h"
#include "core/files.h"
#include "core/quote.h"
#include "pngfile.h"
#include "sni/ico.h"
#include "sni/icon.h"
#include "sni/png.h"

namespace zel::testing {
namespace {

using namespace std::string_literals;

// "[byte 0x.., …]" of n bytes of the given value, or an empty byte array.
std::string bytesText(std::size_t n, unsigned char fill) {
  // An empty list is written as "@ay []" because a bare "[]" in GVariant text carries no element
  // type and would not parse as a byte array.
  if (n == 0) return "@ay []";
  std::string out = "[byte ";
  // Only the first element carries the "byte" prefix, and GVariant text takes the other elements'
  // type from it; for example, n = 2 and fill 1 give "[byte 0x01, 0x01]".
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + fmt::format("0x{:02x}", fill);
  return out + "]";
}

// One (iiay) entry of w × h pixels of one value, data n bytes (default w*h*4).
std::string pixmapEntry(int w, int h, unsigned char fill, long n = -1) {
  // A negative n means w*h*4 bytes, a full ARGB32 image; the product is taken in size_t, so (-1,
  // -1) wraps to 1 and gives 4 bytes, while an explicit n such as 12 for 2×2 makes data shorter
  // than the sides claim.
  return fmt::format("({}, {}, {})", w, h, bytesText(n < 0 ? static_cast<std::size_t>(w) * h * 4 : n, fill));
}

// Builds a property map from a{sv} text; text that does not parse throws std::runtime_error from
// FakeItem::parsed and fails the test.
sni::PropMap props(const std::string& text) { return sni::propMap(FakeItem::parsed(text)); }

class Icon : public ::testing::Test {
 protected:
  // The captured sni log is process-wide through the static world(), so lines left by earlier
  // tests would otherwise satisfy logged().
  void SetUp() override { world().sniLog->clear(); }
  bool logged(const std::string& text) { return world().sniLog->has(text); }
};

TEST_F(Icon, PixmapChoice) {
  // Each case gives the IconPixmap text, the expected chosen image and an optional log line. Area
  // decides the choice: in "area, not width", 22×22 = 484 loses to 16×32 = 512. In "one negative
  // side", -1×1×4 = -4 never matches the 4 bytes present.
  struct Case {
    const char* what;
    std::string value;  // the IconPixmap value in text form; "" = no such property
    std::int64_t width = 0, height = 0;  // of the chosen image; 0 = none chosen
    int fill = -1;                       // its data's byte value
    std::string line = "";               // a line logged on the way
  } cases[] = {
      {"the largest of three", "[" + pixmapEntry(16, 16, 1) + ", " + pixmapEntry(32, 32, 2) + ", " +
                                   pixmapEntry(22, 22, 3) + "]",
       32, 32, 2},
      {"area, not width", "[" + pixmapEntry(22, 22, 1) + ", " + pixmapEntry(16, 32, 2) + "]", 16, 32, 2},
      {"the first of equals", "[" + pixmapEntry(24, 24, 1) + ", " + pixmapEntry(24, 24, 2) + "]", 24, 24, 1},
      {"data 4 bytes short", "[" + pixmapEntry(2, 2, 1, 12) + "]", 0, 0, -1, "像素数据长度不匹配：预期16，实际12"},
      {"a short one is passed over", "[" + pixmapEntry(4, 4, 1, 60) + ", " + pixmapEntry(2, 2, 2) + "]", 2, 2, 2},
      {"area 0 never", "[" + pixmapEntry(0, 0, 1) + ", " + pixmapEntry(0, 5, 1) + "]", 0, 0},
      {"negative sides whose product matches", "[" + pixmapEntry(-1, -1, 1) + "]", -1, -1, 1},
      {"one negative side never matches", "[" + pixmapEntry(-1, 1, 1, 4) + "]", 0, 0, -1,
       "像素数据长度不匹配：预期-4，实际4"},
      {"sides at the int32 bound", "[(2147483647, 2147483647, [byte 1, 2, 3, 4])]", 0, 0, -1,
       "IconPixmap entry skipped: size 2147483647x2147483647 beyond 4096 per side"},
      {"a side whose product with 4 wraps 64 bits",
       "[(int64 4611686018427387904, int64 1, @ay []), " + pixmapEntry(1, 1, 7) + "]", 1, 1, 7,
       "IconPixmap entry skipped: size 4611686018427387904x1 beyond 4096 per side"},
      {"uint64 beyond the signed range wraps negative", "[(uint64 9223372036854775808, uint64 1, @ay [])]", 0, 0, -1,
       "IconPixmap entry skipped: size -9223372036854775808x1 beyond 4096 per side"},
      {"wide integers are read", "[(int64 2, uint32 2, " + bytesText(16, 5) + ")]", 2, 2, 5},
      {"16-bit sides read as 0", "[(int16 2, int16 2, " + bytesText(16, 5) + ")]", 0, 0, -1,
       "像素数据长度不匹配：预期0，实际16"},
      {"data of another type", "[(1, 1, ['a', 'b', 'c', 'd'])]", 0, 0, -1, "IconPixmap像素数据格式无效：as"},
      {"entries of two members", "[(1, 1)]", 0, 0, -1, "跳过无效IconPixmap条目：(ii)"},
      {"entries of four members", "[(1, 1, " + bytesText(4, 1) + ", 9)]", 0, 0, -1, "跳过无效IconPixmap条目：(iiayi)"},
      {"not a list of structures", "'icon'", 0, 0, -1, "IconPixmap格式无效：s"},
      {"a list of variants", "[<(1, 1, " + bytesText(4, 1) + ")>]", 0, 0, -1, "IconPixmap格式无效：av"},
      {"an empty list", "@a(iiay) []", 0, 0, -1, "IconPixmap无有效条目"},
      {"absent", "", 0, 0},
  };
  // The log is cleared per case, so an expected line can only come from that case's lookup.
  for (const auto& c : cases) {
    world().sniLog->clear();
    // An empty value stands for no IconPixmap property at all, built as an explicitly typed empty
    // dictionary.
    const auto p = props(c.value.empty() ? "@a{sv} {}" : "{'IconPixmap': <" + c.value + ">}");
    const auto got = sni::getIconPixmapDBusProp(p, "IconPixmap");
    // Width 0 marks the cases in which no entry may be chosen.
    if (c.width == 0) {
      EXPECT_FALSE(got) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->width, c.width) << c.what;
      EXPECT_EQ(got->height, c.height) << c.what;
      // The chosen data must be exactly width*height*4 bytes of the fill value; for (-1, -1) the
      // product is 1, so 4 bytes.
      EXPECT_EQ(got->data, std::string(static_cast<std::size_t>(c.width * c.height * 4), static_cast<char>(c.fill)))
          << c.what;
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << c.what << ": " << ::testing::PrintToString(world().sniLog->lines());
    }
    // A missing property is not an error, so nothing at all may be logged for it.
    if (c.value.empty()) {
      EXPECT_TRUE(world().sniLog->lines().empty()) << c.what;
    }
  }
}

TEST_F(Icon, PixelConversionAndPNGRules) {
  // ARGB bytes of one pixel, the straight RGBA that the PNG holds, and its colour type.
  struct Case {
    const char* what;
    std::string argb;
    std::array<std::uint8_t, 4> rgba;
    int colorType;
  } cases[] = {
      {"opaque: copied", "\xFF\x10\x20\x30", {16, 32, 48, 255}, 2},
      {"alpha 128: c * 65535 / a / 256", "\x80\x40\x20\x10", {127, 63, 31, 128}, 6},
      {"alpha 0: all zero", std::string("\x00\x40\x20\x10", 4), {0, 0, 0, 0}, 6},
      {"samples above alpha keep the low eight bits", std::string("\x10\xFF\x10\x00", 4), {239, 255, 0, 16}, 6},
      {"alpha 1", std::string("\x01\x01\x00\x01", 4), {255, 0, 255, 1}, 6},
  };
  for (const auto& c : cases) {
    // The working image only reorders each pixel from A, R, G, B to R, G, B, A; no sample is
    // scaled at this step.
    auto img = sni::saveIconPixmapToTemp(1, 1, c.argb);
    ASSERT_TRUE(img) << c.what << ": " << img.error();
    // The working image holds R, G, B, A, unchanged.
    EXPECT_EQ(img->pix, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.argb[1]),
                                                   static_cast<std::uint8_t>(c.argb[2]),
                                                   static_cast<std::uint8_t>(c.argb[3]),
                                                   static_cast<std::uint8_t>(c.argb[0])}))
        << c.what;
    auto png = sni::encodePNG(*img);
    ASSERT_TRUE(png) << c.what;
    // An opaque pixel gives colour type 2 (RGB), any transparency gives type 6 (RGBA), and the
    // depth is 8 in every case.
    EXPECT_EQ(pngForm(*png), std::make_pair(c.colorType, 8)) << c.what;
    auto back = readRgba(*png);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back->at(0, 0), c.rgba) << c.what;
  }
  // A whole picture keeps its layout: rows from the top, pixels from the left.
  std::string argb;
  // Six opaque pixels in which pixel i has R = i, G = 10i and B = 1, laid out 3 wide and 2 high.
  for (int i = 0; i < 6; ++i) argb += std::string{'\xFF', static_cast<char>(i), static_cast<char>(10 * i), '\x01'};
  auto img = sni::saveIconPixmapToTemp(3, 2, argb);
  ASSERT_TRUE(img);
  auto back = readRgba(*sni::encodePNG(*img));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width, 3u);
  ASSERT_EQ(back->height, 2u);
  // at(x, y) takes the column first: (2, 1) is pixel 1*3+2 = 5, so R 5, G 50; (1, 0) is pixel 1.
  EXPECT_EQ(back->at(2, 1), (std::array<std::uint8_t, 4>{5, 50, 1, 255}));
  EXPECT_EQ(back->at(1, 0), (std::array<std::uint8_t, 4>{1, 10, 1, 255}));

  // Every sample against every alpha: row a holds c = 0 … 255 at alpha a.
  sni::PremultipliedImage every{256, 256, std::vector<std::uint8_t>(256 * 256 * 4)};
  for (int a = 0; a < 256; ++a)
    for (int c = 0; c < 256; ++c) {
      std::uint8_t* px = &every.pix[(a * 256 + c) * 4];
      px[0] = px[1] = px[2] = static_cast<std::uint8_t>(c);
      px[3] = static_cast<std::uint8_t>(a);
    }
  auto all = readRgba(*sni::encodePNG(every));
  ASSERT_TRUE(all);
  for (std::uint32_t a = 0; a < 256; ++a)
    for (std::uint32_t c = 0; c < 256; ++c) {
      // Alpha 0 gives 0 and alpha 255 keeps c; any other alpha uses the scaled division cut to 8
      // bits, for example c = 100, a = 200 gives 6553500 / 200 = 32767, then 127.
      const std::uint8_t want = a == 0 ? 0 : a == 255 ? c : static_cast<std::uint8_t>(c * 65535 / a / 256);
      ASSERT_EQ(all->at(c, a)[0], want) << "c=" << c << " a=" << a;
      ASSERT_EQ(all->at(c, a)[3], a);
    }

  // Zero sides, negative sides whose product matches the length, data 4 bytes short, and a
  // 5000-wide row whose length matches are all refused with one error text that carries w, h and
  // the length.
  for (auto [w, h, n] : {std::tuple{0, 1, 0}, {1, 0, 0}, {-1, -1, 4}, {2, 2, 12}, {5000, 1, 20000}}) {
    auto bad = sni::saveIconPixmapToTemp(w, h, std::string(static_cast<std::size_t>(n), '\0'));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), fmt::format("无效的ARGB32数据：宽={}，高={}，长度={}", w, h, n));
  }
}

TEST_F(Icon, DefaultIconAndICOContainer) {
  // The default icon is a 24×24 opaque square of (238, 238, 238), so its PNG uses colour type 2.
  const auto def = sni::createDefaultIcon();
  auto png = sni::encodeIcon(def, "png");
  ASSERT_TRUE(png);
  EXPECT_EQ(pngForm(*png), std::make_pair(2, 8));
  auto back = readRgba(*png);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width, 24u);
  ASSERT_EQ(back->height, 24u);
  for (std::size_t i = 0; i < back->pix.size(); i += 4)
    ASSERT_EQ((std::array<std::uint8_t, 4>{back->pix[i], back->pix[i + 1], back->pix[i + 2], back->pix[i + 3]}),
              (std::array<std::uint8_t, 4>{238, 238, 238, 255}));

  auto ico = sni::encodeIcon(def, "ico");
  ASSERT_TRUE(ico);
  // An ICO file starts with a reserved zero word, type 1 and an image count of 1.
  EXPECT_EQ(ico->substr(0, 6), std::string("\x00\x00\x01\x00\x01\x00", 6));
  auto parsed = readIco(*ico);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->width, 24);
  EXPECT_EQ(parsed->height, 24);
  EXPECT_EQ(parsed->planes, 1);
  EXPECT_EQ(parsed->bits, 32);
  // The image data starts after the 6-byte header and one 16-byte directory entry, so at 22, and
  // the file ends with it.
  EXPECT_EQ(parsed->offset, 22u);
  EXPECT_EQ(ico->size(), 22 + parsed->size);
  // The entry's colour count and reserved byte are zero; the picture is stored as the same PNG
  // that encodeIcon writes for "png".
  EXPECT_EQ(ico->substr(8, 2), std::string("\0\0", 2));
  EXPECT_EQ(parsed->image, *png);

  struct Side {
    int side, byte;
  } sides[] = {{256, 0}, {255, 255}, {257, 1}, {1, 1}};
  for (auto s : sides) {
    sni::PremultipliedImage img{s.side, 1, std::vector<std::uint8_t>(static_cast<std::size_t>(s.side) * 4, 255)};
    auto f = sni::encodeIcon(img, "ico");
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<unsigned char>((*f)[6]), s.byte) << s.side;
    EXPECT_EQ(static_cast<unsigned char>((*f)[7]), 1) << s.side;
  }
  // icoFile applies the same rule to both sides, so 256×256 writes 0 and 0.
  EXPECT_EQ(sni::icoFile(256, 256, "PNG").substr(6, 2), std::string("\0\0", 2));

  // Format names are matched exactly: upper case and a trailing space are refused like unknown
  // ones, and the error quotes the name as given.
  for (const char* format : {"bmp", "", "PNG", "ico "}) {
    auto bad = sni::encodeIcon(def, format);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "ARGB32转" + quote(format) + "格式失败：not support");
  }
}

// PNG files of every colour type and depth, the samples they were made from, and
// what the picture keeps of them.
struct FileForm {
  const char* what;
  // A spec lists width and height first, as f.spec.width and f.spec.height read them below,
  // followed by colour type and bit depth.
  PngSpec spec;
  // keptType and keptDepth are the colour type and depth decoding reports, which the PNG output
  // must repeat.
  int keptType, keptDepth;  // the decoded form, and so the form written again
};

std::vector<FileForm> fileForms() {
  // Each row is the w pixel values of pixel(x, y), packed by packRow at bpp bits per pixel, for
  // example 32 for RGBA 8 and 1 for grey 1.
  auto rows = [](std::uint32_t w, std::uint32_t h, int bpp, auto pixel) {
    std::vector<std::string> out;
    for (std::uint32_t y = 0; y < h; ++y) {
      std::vector<std::uint64_t> px;
      for (std::uint32_t x = 0; x < w; ++x) px.push_back(static_cast<std::uint64_t>(pixel(x, y)));
      out.push_back(packRow(px, bpp));
    }
    return out;
  };
  std::vector<FileForm> forms;
  // Pixels are packed as R, G, B, A from the top byte, so pixel (1, 2) is R 50, G 160, B 0x7f and
  // A 66.
  forms.push_back({"RGBA 8", {5, 3, 6, 8, false, "", "", rows(5, 3, 32, [](auto x, auto y) {
                                return (x * 50) << 24 | (y * 80) << 16 | 0x7f00 | (x * 60 + y * 3);
                              })},
                   6, 8});
  forms.push_back({"RGBA 16", {4, 2, 6, 16, false, "", "", rows(4, 2, 64, [](auto x, auto y) {
                                 return std::uint64_t(x * 0x1234) << 48 | std::uint64_t(y * 0x4321) << 32 |
                                        std::uint64_t(0xfedc) << 16 | (0x8000 + x);
                               })},
                   6, 16});
  forms.push_back({"RGB 8", {3, 3, 2, 8, false, "", "", rows(3, 3, 24, [](auto x, auto y) {
                               return (x * 80) << 16 | (y * 80) << 8 | 0x33;
                             })},
                   2, 8});
  forms.push_back({"RGB 16", {2, 2, 2, 16, false, "", "", rows(2, 2, 48, [](auto x, auto y) {
                                return std::uint64_t(x * 0x7fff) << 32 | std::uint64_t(y * 0x1111) << 16 | 0xabcd;
                              })},
                   2, 16});
  forms.push_back({"grey 8", {4, 1, 0, 8, false, "", "", rows(4, 1, 8, [](auto x, auto) { return x * 70; })}, 0, 8});
  forms.push_back({"grey 16", {3, 1, 0, 16, false, "", "", rows(3, 1, 16, [](auto x, auto) { return x * 30000; })},
                   0, 16});
  // A grey image of depth 1 decodes to 8 bits per sample, so PNG output comes back at depth 8.
  forms.push_back({"grey 1, widened", {9, 2, 0, 1, false, "", "", rows(9, 2, 1, [](auto x, auto y) {
                                         return (x + y) & 1;
                                       })},
                   0, 8});
  // A colour key cannot be kept in a grey image of depth 4; decoding turns it into grey with alpha
  // at depth 8.
  forms.push_back({"grey 4 with a colour key: alpha", {3, 1, 0, 4, false, "", std::string("\x00\x05", 2),
                                                        rows(3, 1, 4, [](auto x, auto) { return x * 5; })},
                   4, 8});
  forms.push_back({"grey and alpha 8", {2, 2, 4, 8, false, "", "", rows(2, 2, 16, [](auto x, auto y) {
                                          return (x * 100 + y) << 8 | (y * 200 + 20);
                                        })},
                   4, 8});
  forms.push_back({"RGB with a colour key: alpha", {2, 1, 2, 8, false, "", std::string("\x00\x10\x00\x20\x00\x30", 6),
                                                     rows(2, 1, 24, [](auto x, auto) {
                                                       return x ? 0x102030u : 0x405060u;
                                                     })},
                   6, 8});
  // Palette images stay palette images (type 3), but indices widen to one byte each, so the depth
  // becomes 8.
  forms.push_back({"palette 2 with partial tRNS", {6, 2, 3, 2, false, std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\x10\x20\x30", 12),
                                                   std::string("\x00\x80", 2),
                                                   rows(6, 2, 2, [](auto x, auto y) { return (x + y) % 4; })},
                   3, 8});
  forms.push_back({"palette 8", {3, 1, 3, 8, false, std::string("\x01\x02\x03\x04\x05\x06", 6), "",
                                 rows(3, 1, 8, [](auto x, auto) { return x % 2; })},
                   3, 8});
  // An odd-sized interlaced RGBA image checks that decoding undoes the interlace passes into plain
  // rows.
  forms.push_back({"RGBA 8 interlaced", {11, 9, 6, 8, true, "", "", rows(11, 9, 32, [](auto x, auto y) {
                                           return (x * 20) << 24 | (y * 25) << 16 | (x ^ y) << 8 | (255 - x * y);
                                         })},
                   6, 8});
  return forms;
}

// Pixel i of a decoded picture as straight 16-bit R, G, B, A.
std::array<std::uint32_t, 4> samples16(const sni::DecodedImage& img, std::uint32_t i) {
  // 8-bit samples are widened by 0x101, so 0x80 becomes 0x8080 and 0xff becomes 0xffff; 16-bit
  // samples are read as two big-endian bytes.
  const int ch = img.channels();
  auto at = [&](int k) -> std::uint32_t {
    if (img.bitDepth == 16) return img.pix[(i * ch + k) * 2] << 8 | img.pix[(i * ch + k) * 2 + 1];
    return img.pix[i * ch + k] * 0x101u;
  };
  switch (img.colorType) {
    case sni::DecodedImage::Grey: return {at(0), at(0), at(0), 0xffff};
    case sni::DecodedImage::GreyAlpha: return {at(0), at(0), at(0), at(1)};
    case sni::DecodedImage::RGB: return {at(0), at(1), at(2), 0xffff};
    case sni::DecodedImage::RGBA: return {at(0), at(1), at(2), at(3)};
    // Palette images hold one index per byte; the entry supplies the colour and its own alpha.
    default: {
      const auto& e = img.palette.at(img.pix[i]);
      return {e[0] * 0x101u, e[1] * 0x101u, e[2] * 0x101u, e[3] * 0x101u};
    }
  }
}

TEST_F(Icon, FilesKeepTheirOwnFormAsPNGAndArePremultipliedForICO) {
  TempDir dir;
  for (const auto& f : fileForms()) {
    const std::string file = makePng(f.spec);
    writeFile(dir / "in.png", file);
    // The file is fetched by the name "in" with the directory as theme path, which finds in.png
    // first.
    auto img = sni::getSNIIconData(dir.path(), "in");
    ASSERT_TRUE(img) << f.what << ": " << img.error();
    EXPECT_EQ(static_cast<int>(img->colorType), f.keptType) << f.what;
    EXPECT_EQ(img->bitDepth, f.keptDepth) << f.what;

    // PNG: the same pixels in the same form.
    auto png = sni::encodeIcon(*img, "png");
    ASSERT_TRUE(png) << f.what << ": " << png.error();
    EXPECT_EQ(pngForm(*png), std::make_pair(f.keptType, f.keptDepth)) << f.what;
    // Both files are compared as straight RGBA, so the PNG may differ in bytes while keeping the
    // same pixels.
    auto want = readRgba(file), got = readRgba(*png);
    ASSERT_TRUE(want && got) << f.what;
    EXPECT_EQ(got->pix, want->pix) << f.what;

    // ICO: drawn onto a premultiplied copy (16-bit samples times 16-bit alpha,
    // cut to 8 bits), then written straight again by the PNG rule.
    auto ico = sni::encodeIcon(*img, "ico");
    ASSERT_TRUE(ico) << f.what;
    auto parsed = readIco(*ico);
    ASSERT_TRUE(parsed) << f.what;
    EXPECT_EQ(parsed->width, static_cast<int>(f.spec.width)) << f.what;
    auto inIco = readRgba(parsed->image);
    ASSERT_TRUE(inIco) << f.what;
    ASSERT_EQ(inIco->pix.size(), want->pix.size()) << f.what;
    for (std::uint32_t i = 0; i < f.spec.width * f.spec.height; ++i) {
      const auto s = samples16(*img, i);
      // The ICO pixel's alpha is the top byte of the 16-bit alpha.
      const std::uint32_t a = s[3] >> 8;
      for (int k = 0; k < 4; ++k) {
        // Premultiplying at 16 bits and then cutting to 8: sample 0x8000 at alpha 0xffff gives
        // 0x8000, then 0x80.
        std::uint32_t expect = k == 3 ? a : (s[k] * s[3] / 0xffff) >> 8;
        // Writing the premultiplied copy back as PNG applies the same unpremultiply rule as
        // PixelConversionAndPNGRules, including its cut to the low eight bits.
        if (k < 3) expect = a == 0 ? 0 : a == 255 ? expect : (expect * 65535 / a >> 8) & 0xff;
        ASSERT_EQ(inIco->pix[4 * i + k], expect) << f.what << " pixel " << i << " sample " << k;
      }
    }
  }
}

TEST_F(Icon, FileDecodingKeepsTheSamples) {
  // Grey 1 widens to 0 and 255; palette 2 becomes one index per byte with the
  // palette's alpha; 16-bit samples stay big-endian.
  PngSpec grey1{9, 1, 0, 1, false, "", "", {packRow({1, 0, 1, 1, 0, 0, 0, 0, 1}, 1)}};
  auto g = sni::decodePNG(makePng(grey1));
  ASSERT_TRUE(g) << g.error();
  // Each 1-bit grey sample becomes a whole byte, 1 as 255 and 0 as 0.
  EXPECT_EQ(g->pix, (std::vector<std::uint8_t>{255, 0, 255, 255, 0, 0, 0, 0, 255}));

  // Three palette entries with a one-byte transparency table: entry 0 takes alpha 0x11, and
  // entries the table does not reach stay opaque at 255.
  PngSpec pal{3, 1, 3, 2, false, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9), std::string("\x11", 1),
              {packRow({2, 0, 1}, 2)}};
  auto p = sni::decodePNG(makePng(pal));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->pix, (std::vector<std::uint8_t>{2, 0, 1}));
  ASSERT_EQ(p->palette.size(), 3u);
  EXPECT_EQ(p->palette[0], (std::array<std::uint8_t, 4>{1, 2, 3, 0x11}));
  EXPECT_EQ(p->palette[2], (std::array<std::uint8_t, 4>{7, 8, 9, 255}));

  // A single RGBA 16 pixel, whose eight bytes must come back in the same big-endian order.
  PngSpec wide{1, 1, 6, 16, false, "", "", {std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0", 8)}};
  auto w = sni::decodePNG(makePng(wide));
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->pix, (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}));
  // Premultiplied: 16-bit samples times alpha, cut to 8 bits.
  const auto pre = sni::premultiplied(*w);
  const std::uint32_t a = 0xdef0;
  // For R, 0x1234 * 0xdef0 / 0xffff = 4058, and 4058 >> 8 = 15; alpha is kept as its top byte,
  // 0xde.
  EXPECT_EQ(pre.pix, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x1234 * a / 0xffff >> 8),
                                                static_cast<std::uint8_t>(0x5678 * a / 0xffff >> 8),
                                                static_cast<std::uint8_t>(0x9abc * a / 0xffff >> 8), 0xde}));
}

TEST_F(Icon, FileCandidatesInOrder) {
  TempDir dir;
  // Two 1×1 RGB files told apart by colour; the lambda reports the first and third samples, red
  // and blue, or the error text.
  const std::string red = makePng({1, 1, 2, 8, false, "", "", {"\xff\x00\x00"s}});
  const std::string blue = makePng({1, 1, 2, 8, false, "", "", {std::string("\x00\x00\xff", 3)}});
  ::mkdir((dir / "theme").c_str(), 0755);
  writeFile(dir / "theme/app.png", red);
  writeFile(dir / "app", blue);
  auto colour = [](const std::expected<sni::DecodedImage, std::string>& img) {
    return img ? std::to_string(img->pix[0]) + "," + std::to_string(img->pix[2]) : img.error();
  };
  // 1: the theme path first.
  EXPECT_EQ(colour(sni::getSNIIconData(dir / "theme", "app")), "255,0");
  // 2: the name itself as a path, when the theme has none (an absolute name with
  // no theme path makes candidate 1 "/" + name + ".png").
  EXPECT_EQ(colour(sni::getSNIIconData(dir / "elsewhere", dir / "app")), "0,255");
  // An empty theme path also falls through to the name used as a path.
  EXPECT_EQ(colour(sni::getSNIIconData("", dir / "app")), "0,255");
  // Nothing exists.
  auto none = sni::getSNIIconData(dir / "theme", "zel-no-such-icon");
  ASSERT_FALSE(none);
  // The error names the icon as asked, not any candidate path.
  EXPECT_EQ(none.error(), "not found icon zel-no-such-icon");

  // The first existing candidate decides, even when it cannot be decoded: the
  // name's own file (candidate 2) is good, but never tried.
  ::mkdir((dir / "bad").c_str(), 0755);
  const std::string fifo = dir / "bad/fifo.png";
  // Reading a FIFO could block forever, so it has to be refused by its file type before any read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The link is followed and /dev/zero, an endless device, is refused as not a regular file.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "bad/zero.png").c_str()), 0);
  ::mkdir((dir / "bad/dir.png").c_str(), 0755);
  writeFile(dir / "bad/text.png", "not a picture at all");
  writeFile(dir / "bad/empty.png", "");
  writeFile(dir / "bad/short.png", red.substr(0, 5));
  writeFile(dir / "bad/cut.png", red.substr(0, red.size() - 20));
  std::string badCrc = red;
  // One flipped bit within the IHDR chunk makes its stored checksum disagree, which gives the CRC
  // error below.
  badCrc[30] ^= 0x40;  // inside IHDR's data
  writeFile(dir / "bad/crc.png", badCrc);
  // Each side is limited to 4096, as the expected errors state: 5000 wide is over the limit, and
  // 4097 tall is over by one row.
  PngSpec huge{5000, 1, 0, 8, false, "", "", {std::string(5000, '\0')}};
  writeFile(dir / "bad/huge.png", makePng(huge));
  PngSpec tall{1, 4097, 0, 8, false, "", "", std::vector<std::string>(4097, std::string(1, '\0'))};
  writeFile(dir / "bad/tall.png", makePng(tall));
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"dir", "read " + (dir / "bad/dir.png") + ": is a directory"},
      {"fifo", "read " + fifo + ": not a regular file"},
      {"zero", "read " + (dir / "bad/zero.png") + ": not a regular file"},
      {"text", "png: invalid format: not a PNG file"},
      {"empty", "EOF"},
      {"short", "unexpected EOF"},
      {"cut", "unexpected EOF"},
      {"crc", "png: IHDR: CRC error"},
      {"huge", "png: image too large: 5000x1 (at most 4096x4096)"},
      {"tall", "png: image too large: 1x4097 (at most 4096x4096)"},
  };
  for (const auto& c : cases) {
    writeFile(dir / c.name, blue);  // candidate 2, relative to the working directory: never reached
    // Candidate 1, dir/bad/<name>.png, exists for every case, so its read or decode error is
    // returned as it is.
    auto got = sni::getSNIIconData(dir / "bad", c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST_F(Icon, OversizedFilesAreNotRead) {
  TempDir dir;
  const std::string path = dir / "big.png";
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    // The size check must reject the file from its length alone, without reading kMaxIconFileBytes
    // + 1 bytes.
    ASSERT_EQ(::ftruncate(fd.get(), sni::kMaxIconFileBytes + 1), 0);  // sparse: costs no disk
  }
  auto got = sni::getSNIIconData(dir.path(), "big");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), fmt::format("read {}: file too large ({} bytes, at most {})", path,
                                     sni::kMaxIconFileBytes + 1, sni::kMaxIconFileBytes));
  // Root ignores permission bits, so the unreadable-file check runs only for other users.
  if (::geteuid() != 0) {
    // The file is emptied first, so the missing permission is the only possible cause of the
    // failure.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    got = sni::getSNIIconData(dir.path(), "big");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "open " + path + ": permission denied");
  }
}

// The whole fetch against an item on the bus: properties read anew every time.
TEST_F(Icon, FetchFromAnItem) {
  Tray tray;
  FakeItem item;
  TempDir dir;
  writeFile(dir / "file.png", makePng({2, 1, 0, 8, false, "", "", {std::string("\x10\x20", 2)}}));
  // Each fetch reads the properties anew over the bus from the item's unique name at
  // /StatusNotifierItem.
  auto fetch = [&](const std::string& format = "png") {
    return sni::fetchIconData(*tray.conn, item.name(), "/StatusNotifierItem", format);
  };
  // Order of choice: a usable IconPixmap, then IconName, then the grey 24×24 square. A pixmap of
  // 3×3 with 8 bytes (36 needed) is skipped, and the 2-wide file is used.
  struct Case {
    const char* what;
    std::string props;
    int width = 0;        // of the picture; 0 = an error
    std::string error = "";
  } cases[] = {
      {"pixels first", "{'IconPixmap': <[" + pixmapEntry(3, 3, 0xff) + "]>, 'IconName': <'" + (dir / "file.png") + "'>}",
       3},
      {"then the name", "{'IconName': <'file'>, 'IconThemePath': <'" + dir.path() + "'>}", 2},
      {"a bad pixmap falls through to the name",
       "{'IconPixmap': <[" + pixmapEntry(3, 3, 1, 8) + "]>, 'IconName': <'" + (dir / "file.png") + "'>}", 2},
      {"then the grey square", "{'IconName': <''>, 'IconPixmap': <@a(iiay) []>}", 24},
      {"a chosen pixmap that cannot be converted", "{'IconPixmap': <[" + pixmapEntry(-1, -1, 0) + "]>}", 0,
       "无效的ARGB32数据：宽=-1，高=-1，长度=4"},
      {"a name found nowhere", "{'IconName': <'zel-nowhere'>}", 0, "not found icon zel-nowhere"},
      {"a name of no PNG", "{'IconName': <'" + dir.path() + "'>}", 0, "read " + dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    // item() replaces the GetAll answer for this path, so each case sees only its own properties.
    item.item("/StatusNotifierItem", c.props);
    auto got = fetch();
    if (c.width == 0) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    auto img = readRgba(*got);
    ASSERT_TRUE(img) << c.what;
    EXPECT_EQ(img->width, static_cast<std::uint32_t>(c.width)) << c.what;
    auto ico = fetch("ico");
    ASSERT_TRUE(ico) << c.what;
    // ICO byte 6 is the width byte; every width here is below 256, so it equals the width.
    EXPECT_EQ(static_cast<unsigned char>((*ico)[6]), c.width) << c.what;
  }
  // With no properties the grey square is chosen, so the failure can only come from the unknown
  // "gif" format.
  item.item("/StatusNotifierItem", "@a{sv} {}");
  auto other = fetch("gif");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "ARGB32转\"gif\"格式失败：not support");

  // A refused GetAll gets an error reply whose message is "refused", and the fetch puts its own
  // prefix before that message.
  item.refuse("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll", "org.zel.Error.Gone");
  auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "获取Props失败 refused");
  // No connection owns this name, so the error comes from the bus; only the prefix is checked, as
  // the rest is the bus's text.
  auto nobody = sni::fetchIconData(*tray.conn, ":1.999999", "/StatusNotifierItem", "png");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().rfind("获取Props失败 ", 0), 0u) << nobody.error();
}

}  // namespace
}  // namespace zel::testing
