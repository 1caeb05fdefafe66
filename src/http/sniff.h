#pragma once

#include <string>
#include <string_view>

namespace zel::http {

// The MIME type that the WHATWG sniffing algorithm gives for the first 512 bytes
// of data: "text/plain; charset=utf-8" for text, "application/octet-stream" when
// nothing matches binary data.
std::string sniffContentType(std::string_view data);

}  // namespace zel::http
