// The current icon of a tray item as an image file: from the item's own pixel
// data, else from an icon file it names, else a plain grey square.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bus/connection.h"
#include "sni/png.h"
#include "sni/props.h"

namespace zel::sni {

// One image of an IconPixmap property: width × height pixels of A, R, G, B bytes.
struct IconPixmap {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string data;
};

// What an icon is drawn from: the item's pixels (taken as premultiplied) or a
// decoded icon file in its own form.
using Picture = std::variant<PremultipliedImage, DecodedImage>;

// Picks the largest valid image of the a(iiay) under key (the first among equals,
// never one of area 0), logging every entry it skips; nullopt when none.
std::optional<IconPixmap> getIconPixmapDBusProp(const PropMap& props, const std::string& key);

// The ARGB32 pixels (network order) as the working image, R, G, B, A, values
// copied unchanged. In memory only.
std::expected<PremultipliedImage, std::string> saveIconPixmapToTemp(std::int64_t width, std::int64_t height,
                                                                    std::string_view data);

// Decodes the first existing one of the icon file candidates for the theme path
// and name; "not found icon <name>" when none exists. Only regular files of at
// most kMaxIconFileBytes are read.
std::expected<DecodedImage, std::string> getSNIIconData(const std::string& themePath, const std::string& name);

// 24 × 24 opaque pixels of R = G = B = 238.
PremultipliedImage createDefaultIcon();

// The picture as a "png" or "ico" file; "ARGB32转<format>格式失败：<reason>" when
// it cannot be encoded or the format is another.
std::expected<std::string, std::string> encodeIcon(const Picture& picture, const std::string& format);

// Reads the item's icon properties anew and gives the bytes of a "png" or "ico"
// file; any other format is an error.
std::expected<std::string, std::string> fetchIconData(bus::Connection& conn, const std::string& service,
                                                      const std::string& path, const std::string& format);

}  // namespace zel::sni
