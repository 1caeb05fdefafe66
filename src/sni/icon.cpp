#include "sni/icon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/quote.h"
#include "sni/ico.h"
#include "sni/item.h"

namespace zel::sni {

namespace {

// Signed and unsigned integers of 32 and 64 bits; anything else reads as 0. A
// uint64 beyond the signed range wraps, as a plain conversion would.
std::int64_t toInt64(const bus::Variant& v) {
  if (v.is("i")) return g_variant_get_int32(v.get());
  if (v.is("u")) return g_variant_get_uint32(v.get());
  if (v.is("x")) return g_variant_get_int64(v.get());
  if (v.is("t")) return static_cast<std::int64_t>(g_variant_get_uint64(v.get()));
  return 0;
}

// The whole of a regular file of bounded size. Other kinds of files are refused
// before a byte is read: a FIFO or a device named by a bus peer would otherwise
// hold the request forever or feed it without end.
std::expected<std::string, std::string> readIconFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(pathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(pathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("read {}: not a regular file", path));
  if (st.st_size > kMaxIconFileBytes)
    return std::unexpected(fmt::format("read {}: file too large ({} bytes, at most {})", path, st.st_size,
                                       kMaxIconFileBytes));
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  for (;;) {
    // The file may grow while it is read: one byte beyond the bound is enough to tell.
    if (got == data.size()) {
      if (data.size() > static_cast<std::size_t>(kMaxIconFileBytes)) break;
      data.resize(std::min<std::size_t>(data.size() * 2 + 4096, kMaxIconFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > static_cast<std::size_t>(kMaxIconFileBytes))
    return std::unexpected(fmt::format("read {}: file too large (more than {} bytes)", path, kMaxIconFileBytes));
  data.resize(got);
  return data;
}

const char* home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

}  // namespace

std::optional<IconPixmap> getIconPixmapDBusProp(const PropMap& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  const bus::Variant& list = it->second;
  if (!list.type().starts_with("a(")) {
    ZLOG(sni, info, "IconPixmap格式无效：{}", list.type());
    return std::nullopt;
  }
  const std::size_t n = bus::count(list);
  if (n == 0) {
    ZLOG(sni, info, "IconPixmap无有效条目");
    return std::nullopt;
  }
  std::int64_t bestArea = 0, bestW = 0, bestH = 0;
  bus::Variant bestData;
  for (std::size_t i = 0; i < n; ++i) {
    const bus::Variant entry = bus::child(list, i);
    if (bus::count(entry) != 3) {
      ZLOG(sni, info, "跳过无效IconPixmap条目：{}", entry.type());
      continue;
    }
    const std::int64_t w = toInt64(bus::child(entry, 0)), h = toInt64(bus::child(entry, 1));
    const bus::Variant data = bus::child(entry, 2);
    if (!data.is("ay")) {
      ZLOG(sni, info, "IconPixmap像素数据格式无效：{}", data.type());
      continue;
    }
    // Within these bounds every product below is small; beyond them no icon is meant.
    if (w < -kMaxIconSide || w > kMaxIconSide || h < -kMaxIconSide || h > kMaxIconSide) {
      ZLOG(sni, info, "IconPixmap entry skipped: size {}x{} beyond {} per side", w, h, kMaxIconSide);
      continue;
    }
    const std::int64_t expected = w * h * 4;
    const auto actual = static_cast<std::int64_t>(g_variant_get_size(data.get()));
    if (actual != expected) {
      ZLOG(sni, info, "像素数据长度不匹配：预期{}，实际{}", expected, actual);
      continue;
    }
    if (w * h > bestArea) {
      bestArea = w * h;
      bestW = w;
      bestH = h;
      bestData = data;
    }
  }
  if (!bestData) return std::nullopt;
  const auto* bytes = static_cast<const char*>(g_variant_get_data(bestData.get()));
  return IconPixmap{bestW, bestH, std::string(bytes, g_variant_get_size(bestData.get()))};
}

std::expected<PremultipliedImage, std::string> saveIconPixmapToTemp(std::int64_t width, std::int64_t height,
                                                                    std::string_view data) {
  if (width <= 0 || height <= 0 || width > kMaxIconSide || height > kMaxIconSide ||
      static_cast<std::int64_t>(data.size()) != width * height * 4)
    return std::unexpected(fmt::format("无效的ARGB32数据：宽={}，高={}，长度={}", width, height, data.size()));
  PremultipliedImage img{static_cast<int>(width), static_cast<int>(height), {}};
  img.pix.resize(data.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(data.data());
  std::uint8_t* d = img.pix.data();
  for (std::size_t i = 0; i < data.size(); i += 4) {
    d[i] = s[i + 1];
    d[i + 1] = s[i + 2];
    d[i + 2] = s[i + 3];
    d[i + 3] = s[i];
  }
  return img;
}

std::expected<DecodedImage, std::string> getSNIIconData(const std::string& themePath, const std::string& name) {
  const std::string candidates[] = {
      fmt::format("{}/{}.png", themePath, name),
      name,
      fmt::format("/usr/share/icons/hicolor/24x24/apps/{}.png", name),
      fmt::format("/usr/share/pixmaps/{}.png", name),
      fmt::format("{}/.local/share/icons/{}.png", home(), name),
  };
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // The first entry that exists decides, even when it cannot be read.
    auto data = readIconFile(path);
    if (!data) return std::unexpected(data.error());
    return decodePNG(*data);
  }
  return std::unexpected("not found icon " + name);
}

PremultipliedImage createDefaultIcon() {
  PremultipliedImage img{24, 24, std::vector<std::uint8_t>(24 * 24 * 4, 238)};
  for (std::size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  return img;
}

std::expected<std::string, std::string> encodeIcon(const Picture& picture, const std::string& format) {
  std::expected<std::string, std::string> out;
  if (format == "png") {
    out = std::visit([](const auto& img) { return encodePNG(img); }, picture);
  } else if (format == "ico") {
    // An ICO holds the picture drawn onto a premultiplied copy.
    const PremultipliedImage copy = std::holds_alternative<PremultipliedImage>(picture)
                                        ? std::get<PremultipliedImage>(picture)
                                        : premultiplied(std::get<DecodedImage>(picture));
    out = encodePNG(copy);
    if (out) out = icoFile(copy.width, copy.height, *out);
  } else {
    out = std::unexpected("not support");
  }
  if (!out) return std::unexpected(fmt::format("ARGB32转{}格式失败：{}", quote(format), out.error()));
  return out;
}

std::expected<std::string, std::string> fetchIconData(bus::Connection& conn, const std::string& service,
                                                      const std::string& path, const std::string& format) {
  auto all = bus::RemoteObject{&conn, service, path}.getAllProperties(kItemInterface);
  if (!all) return std::unexpected("获取Props失败 " + all.error().text());
  const PropMap props = propMap(*all);
  const auto pixmap = getIconPixmapDBusProp(props, "IconPixmap");
  const std::string name = getStringDBusProp(props, "IconName", "");
  const std::string themePath = getStringDBusProp(props, "IconThemePath", "");

  Picture picture;
  if (pixmap) {
    auto img = saveIconPixmapToTemp(pixmap->width, pixmap->height, pixmap->data);
    if (!img) return std::unexpected(img.error());
    picture = std::move(*img);
  } else if (!name.empty()) {
    auto img = getSNIIconData(themePath, name);
    if (!img) return std::unexpected(img.error());
    picture = std::move(*img);
  } else {
    picture = createDefaultIcon();
  }
  return encodeIcon(picture, format);
}

}  // namespace zel::sni
