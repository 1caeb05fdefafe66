// A request body handed out in pieces, as a socket would: the targets read the
// same bytes cut in different ways and expect the same outcome.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "http/request.h"

namespace zel::fuzz {

// A small deterministic generator (xorshift), so that runs can repeat choices.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed | 1) {}
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t upTo(std::size_t n) { return 1 + next() % n; }  // 1..n
};

// All that is asked for when maxPiece is 0, else pieces of 1 to maxPiece bytes.
class Pieces : public http::BodySource {
 public:
  Pieces(std::string_view data, std::size_t maxPiece, std::uint64_t seed)
      : data_(data), maxPiece_(maxPiece), rng_(seed) {}
  std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    if (maxPiece_) k = std::min(k, rng_.upTo(maxPiece_));
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t maxPiece_;
  Rng rng_;
  std::size_t pos_ = 0;
};

}  // namespace zel::fuzz
