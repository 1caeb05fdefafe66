// Range headers and HTTP dates of static-file replies: ranges always lie inside
// the content, a header never yields both ranges and an error, and every date
// read (from 1970 on) is written and read back to the same time.
#include <string>

#include "http/content.h"
#include "support.h"

using zel::fuzz::show;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string d(reinterpret_cast<const char*>(data), size);
  // The first byte picks the content's size, so that empty and tiny contents come up often.
  const std::int64_t sizes[] = {0, 1, 2, 10, 1000, 1 << 20, INT64_MAX};
  const std::int64_t contentSize = d.empty() ? 10 : sizes[static_cast<unsigned char>(d[0]) % 7];
  const std::string header = d.empty() ? d : d.substr(1);

  bool noOverlap = false;
  const auto ranges = zel::http::parseRange(header, contentSize, &noOverlap);
  if (ranges) {
    CHECK(!noOverlap, "ranges and no overlap for " + show(header));
    for (const auto& r : *ranges) {
      CHECK(r.start >= 0 && r.length > 0 && r.start < contentSize && r.length <= contentSize - r.start,
            "range " + std::to_string(r.start) + "+" + std::to_string(r.length) + " outside " +
                std::to_string(contentSize) + " for " + show(header));
    }
    if (header.empty()) CHECK(ranges->empty(), "ranges from no header");
  }
  if (!header.starts_with("bytes=")) CHECK(header.empty() ? bool(ranges) : !ranges, "not bytes= yet " + show(header));

  // Dates from 1970 on: only they are ever written (the agent writes the present).
  if (const auto t = zel::http::parseHTTPTime(d); t && *t >= 0) {
    const std::string text = zel::http::formatHTTPTime(*t);
    CHECK(zel::http::parseHTTPTime(text) == t, "date " + show(d) + " written as " + show(text) + " reads otherwise");
  }
  return 0;
}
