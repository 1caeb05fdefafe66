// Installing an app from an uploaded AppImage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/multipart.h"

namespace zel::apps {

// Saves the first form-data part named "file" to dst, reading at most limit+1
// bytes of it. The client's file name is set as soon as the part is found, the
// byte count after the copy (also when it failed part-way). "" or the error text.
std::string saveMultipartFile(const std::string& dst, http::MultipartReader& reader, std::int64_t limit,
                              std::string* savedFilename, std::int64_t* savedBytes);

// Name prefix of the private temp directory of each upload.
inline constexpr std::string_view kUploadTempPrefix = "zel-appinstall-";

// Largest upload body and file the install accepts.
inline constexpr std::uint64_t kMaxUpload = 1ull << 32;

}  // namespace zel::apps
