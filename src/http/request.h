// What a handler sees of a request. No socket, no Beast type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::http {

// Query string pairs in order, decoded by form rules ("+" is a space, percent
// escapes decoded, malformed pairs skipped).
class Query {
 public:
  Query() = default;
  explicit Query(std::string_view raw);
  // First value of the parameter, "" when absent.
  std::string get(std::string_view name) const;
  // Every value of the parameter in order.
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Decodes %XX escapes (and "+" as a space when asked); nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace = false);


// The request body, read only when a handler asks for it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes into buf; 0 at the end of the body; an error text on failure.
  virtual std::expected<std::size_t, std::string> read(char* buf, std::size_t n) = 0;
};

// The body-limit error text, as clients of the API know it.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

class Request {
 public:
  Request(std::string method, std::string target, std::string path, std::string rawQuery,
          std::string remote, std::vector<std::pair<std::string, std::string>> headers,
          BodySource* body);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::string& path() const { return path_; }
  const std::string& rawQuery() const { return rawQuery_; }
  // The peer as host:port ([v6]:port for IPv6).
  const std::string& remote() const { return remote_; }

  // First value of a header, matched without regard to case; "" when absent.
  std::string header(std::string_view name) const;

  const Query& query() const { return query_; }
  std::string param(std::string_view name) const { return query_.get(name); }
  std::vector<std::string> params(std::string_view name) const { return query_.all(name); }

  // Limits the bytes the body may deliver; reading past it fails with kBodyTooLarge
  // (after every byte within the limit has been delivered) and the connection is
  // closed after the reply.
  void limitBody(std::uint64_t max);
  // Reads the body (answering "Expect: 100-continue" first when the client waits for it).
  std::expected<std::size_t, std::string> readBody(char* buf, std::size_t n);
  // Reads the whole body up to max bytes (more is kBodyTooLarge).
  std::expected<std::string, std::string> readAll(std::uint64_t max);
  // A reader over the limited body, for streaming parsers.
  BodySource& body();

 private:
  class Limited : public BodySource {
   public:
    explicit Limited(Request& r) : r_(r) {}
    std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
      return r_.readBody(buf, n);
    }

   private:
    Request& r_;
  };

  std::string method_, target_, path_, rawQuery_, remote_;
  std::vector<std::pair<std::string, std::string>> headers_;
  Query query_;
  BodySource* body_;
  bool limited_ = false;
  bool overLimit_ = false;  // the body went past the limit
  std::uint64_t remaining_ = 0;
  Limited limitedReader_{*this};
};

}  // namespace zel::http
