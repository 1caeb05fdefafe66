// A request body read under a limit, from a source that hands out pieces of
// any size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "http/request.h"

using zel::http::Request;

namespace {

// Hands out the data in reads of at most piece bytes, so readBody has to cope with short reads
// that cross the limit.
class Pieces : public zel::http::BodySource {
 public:
  Pieces(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
    // For example, with n 16, piece 4 and 7 bytes left, the read returns 4.
    std::size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    // Once pos_ reaches the end this returns 0, which the loop below treats as the end of the
    // body.
    return k;
  }

 private:
  std::string data_;
  std::size_t piece_, pos_ = 0;
};

}  // namespace

TEST(RequestBody, EveryByteWithinTheLimitArrivesBeforeTheError) {
  struct Case {
    std::size_t limit, size, piece, readSize;
  } cases[] = {
      {10, 15, 4, 16},   // the source's piece straddles the limit
      {10, 15, 100, 16},
      {10, 15, 3, 3},
      {10, 11, 11, 64},
      {10, 10, 4, 16},   // exactly the limit: no error
      {10, 9, 4, 16},
      {0, 1, 1, 16},
      {0, 0, 1, 16},
      {1 << 20, (1 << 20) + 7, 20000, 16384},
  };
  for (const auto& c : cases) {
    std::string data(c.size, 'a');
    // The letters cycle a to z, so a byte taken from the wrong offset shows up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    Pieces src(data, c.piece);
    Request req("POST", "/", "/", "", "127.0.0.1:1", {}, &src);
    req.limitBody(c.limit);
    std::string got, error;
    std::vector<char> buf(c.readSize);
    // The guard bounds the loop in case readBody never reports an end.
    for (int guard = 0; guard < 1000000; ++guard) {
      auto n = req.readBody(buf.data(), buf.size());
      if (!n) {
        error = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    const auto label = "limit " + std::to_string(c.limit) + ", body " + std::to_string(c.size) + ", pieces " +
                       std::to_string(c.piece);
    // Even when a piece straddles the limit, every byte up to the limit must arrive before the
    // error.
    EXPECT_EQ(got, data.substr(0, c.limit)) << label;
    EXPECT_EQ(error, c.size > c.limit ? std::string(zel::http::kBodyTooLarge) : "") << label;
    if (!error.empty()) {
      // Once it has failed, the request keeps failing with the same text on every later read.
      auto again = req.readBody(buf.data(), buf.size());
      ASSERT_FALSE(again) << label;
      EXPECT_EQ(again.error(), zel::http::kBodyTooLarge) << label;
    }
  }
}
