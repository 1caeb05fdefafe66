// A streaming reader of multipart bodies (RFC 2046 / RFC 7578): parts are
// delivered one at a time and their content is read in pieces, so an upload
// of any size passes through a fixed amount of memory.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"

namespace zel::http {

// The boundary of a multipart/form-data or multipart/mixed Content-Type, or
// an error when the type is something else or names no usable boundary.
std::expected<std::string, std::string> multipartBoundary(std::string_view contentType);

// A media type and its parameters (names lower-cased; RFC 2231 extended
// values such as filename*=UTF-8''x%20y decoded), as in a Content-Type or a
// Content-Disposition header.
struct MediaType {
  std::string type;  // lower-cased
  std::vector<std::pair<std::string, std::string>> params;
  std::string param(std::string_view name) const;
  bool has(std::string_view name) const;
};
std::expected<MediaType, std::string> parseMediaType(std::string_view v);

class MultipartReader;

// One part: its headers, and its content through read().
class MultipartPart {
 public:
  // First value of a header, matched without regard to case.
  std::string header(std::string_view name) const;
  // The Content-Disposition's "name" when the disposition is form-data, else "".
  const std::string& formName() const { return formName_; }
  // The last path element of the disposition's "filename", "" when absent.
  const std::string& fileName() const { return fileName_; }

  // Up to n bytes of the content; 0 at its end; an error when the body fails
  // or ends before the closing boundary.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t n);

 private:
  friend class MultipartReader;
  explicit MultipartPart(MultipartReader& r) : r_(r) {}
  MultipartReader& r_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string formName_, fileName_;
};

class MultipartReader {
 public:
  MultipartReader(BodySource& body, std::string boundary);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, after discarding what is left of the current one; nullptr
  // after the closing boundary. The returned part stays valid until the next call.
  std::expected<MultipartPart*, std::string> nextPart();

  // Limits that keep a hostile body from growing memory.
  static constexpr std::size_t kBufferSize = 64 * 1024;
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr std::size_t kMaxHeaders = 100;

 private:
  friend class MultipartPart;
  std::expected<std::size_t, std::string> fill();
  std::expected<std::size_t, std::string> readPart(char* buf, std::size_t n);
  std::expected<std::string, std::string> readLine(std::size_t max);
  std::expected<void, std::string> readHeaders(MultipartPart& p);
  bool isDelimiterLine(std::string_view line) const;
  bool isCloseLine(std::string_view line) const;

  BodySource& body_;
  std::string boundary_;   // "--" + boundary
  std::string delim_;      // nl + "--" + boundary
  std::string nl_ = "\r\n";
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  bool partDone_ = true;   // the current part's content has been read to its end
  bool finished_ = false;  // the closing boundary was seen
  std::size_t partsRead_ = 0;
  std::size_t contentEnd_ = 0;  // buffer offset up to which the part's content is known
  bool boundaryAhead_ = false;  // the delimiter starts at contentEnd_
  std::string error_;           // a failed body read, repeated to later callers
  std::unique_ptr<MultipartPart> part_;
};

}  // namespace zel::http
