// The parser glue: Beast's HTTP/1 request parser, keeping what it parses in
// plain strings. Beast's own field container cannot hold a field of 64 KiB or
// more (it throws), while a request head may be up to 1 MiB; this one takes any
// field that fits in the head limit. The body is delivered into a buffer that
// the reader supplies, piece by piece, as with Beast's buffer_body.
// Internal to src/http: it pulls in Beast.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zel::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  std::vector<std::pair<std::string, std::string>>& fields() { return fields_; }

  // Where the next body bytes go; after a read, room() is what is left of it.
  void setOutput(char* out, std::size_t n) {
    out_ = out;
    room_ = n;
  }
  std::size_t room() const { return room_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    fields_.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(boost::beast::string_view body, error_code& ec) {
    if (!out_ || room_ == 0) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(room_, body.size());
    std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    return n;
  }

  std::string method_, target_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> fields_;
  char* out_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace zel::http
