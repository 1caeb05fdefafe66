/*
 * Appends each reply that a test gets from a noted agent port to the JSON-lines file named by
 * ZEL_API_RECORD, tagged with the running test's name. Ports live in a mutex-guarded multiset, so
 * a port noted twice stays noted until it is forgotten twice. Replies come in already parsed (the
 * URL overload, fed from libcurl) or as raw socket bytes that recordRawReply splits into status,
 * headers and body; both end in the port-based recordReply, which filters, base64-encodes the body
 * and writes one line.
 */
#include "support/api_record.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace zel::testing {
namespace {

// Bodies beyond this are recorded cut and marked so: their type and status are
// still checked, not their content (no JSON reply comes near it).
constexpr std::size_t kMaxBody = 256 * 1024;

std::mutex portsMu;
std::multiset<int> ports;

bool isAgentPort(int port) {
  std::lock_guard lk(portsMu);
  return ports.count(port) != 0;
}

std::string currentTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "";
}

}  // namespace

void noteAgentPort(int port) {
  std::lock_guard lk(portsMu);
  ports.insert(port);
}

void forgetAgentPort(int port) {
  std::lock_guard lk(portsMu);
  if (auto it = ports.find(port); it != ports.end()) ports.erase(it);
}

void recordReply(int port, std::string_view method, std::string_view target, long status,
                 const std::map<std::string, std::string>& headers, std::string_view body) {
  const char* file = std::getenv("ZEL_API_RECORD");
  // Recording is off when the variable is unset or empty, and replies from ports never noted are
  // dropped before any encoding work.
  if (!file || !*file || !isAgentPort(port)) return;
  const bool truncated = body.size() > kMaxBody;
  if (truncated) body = body.substr(0, kMaxBody);
  // Base64 lets binary bodies pass through JSON; the unique_ptr hands glib's string back to g_free
  // on every way out.
  std::unique_ptr<gchar, decltype(&g_free)> b64(
      g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size()), g_free);
  nlohmann::ordered_json rec{{"test", currentTest()},
                             {"method", method},
                             {"target", target},
                             {"status", status},
                             {"headers", headers},
                             {"body_b64", b64.get()},
                             {"truncated", truncated}};
  // Invalid UTF-8 in a header or target must not lose the record.
  std::string line = rec.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
  // Test programs run in parallel: one write of the whole line to a file opened
  // for appending keeps every line whole.
  int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void recordRawReply(int port, std::string_view request, std::string_view raw) {
  if (!isAgentPort(port)) return;
  // The request line is everything before the first CRLF, e.g. "GET /a?b HTTP/1.1" gives sp1 = 3
  // and sp2 = 8, so method "GET" and target "/a?b"; a line without two distinct spaces is not
  // recorded.
  const auto line = request.substr(0, request.find("\r\n"));
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return;
  const auto method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);

  // An interim "100 Continue" comes before the reply itself.
  while (raw.starts_with("HTTP/1.1 1") && raw.find("\r\n\r\n") != std::string_view::npos)
    raw.remove_prefix(raw.find("\r\n\r\n") + 4);
  // Once any 1xx interim heads are skipped, the final head must be complete and start with HTTP/,
  // or nothing is recorded.
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos || !raw.starts_with("HTTP/")) return;
  const auto head = raw.substr(0, headEnd);
  auto at = head.find("\r\n");
  const auto status = std::atol(std::string(head.substr(head.find(' ') + 1, 3)).c_str());
  std::map<std::string, std::string> headers;
  // `at` starts at the end of the status line, so only header lines are read, each two bytes past
  // the previous CRLF; a repeated name keeps its last value.
  while (at != std::string_view::npos) {
    const auto next = head.find("\r\n", at + 2);
    const auto h = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    if (const auto colon = h.find(':'); colon != std::string_view::npos) {
      std::string name(h.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      auto value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      headers[name] = std::string(value);
    }
    at = next;
  }

  std::string_view rest = raw.substr(headEnd + 4);
  std::string body;
  auto header = [&](const std::string& name) { return headers.count(name) ? headers.at(name) : ""; };
  // Each chunk is a hex size line, the data and a CRLF, e.g. "5\r\nhello\r\n" appends "hello" and
  // drops 1+2+5+2 = 10 bytes; a zero size ends the body, and a chunk not yet fully arrived stops
  // the loop.
  if (header("transfer-encoding") == "chunked") {
    bool ended = false;
    while (!ended) {
      const auto eol = rest.find("\r\n");
      if (eol == std::string_view::npos) break;
      const auto size = std::strtoull(std::string(rest.substr(0, eol)).c_str(), nullptr, 16);
      if (eol + 2 + size + 2 > rest.size()) break;
      body.append(rest.substr(eol + 2, size));
      rest.remove_prefix(eol + 2 + size + 2);
      ended = size == 0;
    }
    // An unfinished body keeps only complete lines: text after the last newline is cut, and a body
    // without any newline becomes empty.
    if (!ended) body.erase(body.rfind('\n') == std::string::npos ? 0 : body.rfind('\n') + 1);
  } else if (method != "HEAD" && status != 304 && status != 204) {
    // A missing Content-Length reads as 0, and a body shorter than the stated length leaves the
    // reply unrecorded.
    const auto length = std::strtoull(header("content-length").c_str(), nullptr, 10);
    if (rest.size() < length) return;
    body = rest.substr(0, length);
  }
  recordReply(port, method, target, status, headers, body);
}

void recordReply(std::string_view method, std::string_view url, long status,
                 const std::map<std::string, std::string>& headers, std::string_view body) {
  auto hostStart = url.find("://");
  if (hostStart == std::string_view::npos) return;
  hostStart += 3;
  const auto pathStart = url.find_first_of("/?", hostStart);
  const auto authority = url.substr(hostStart, pathStart - hostStart);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return;
  const int port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
  std::string target(pathStart == std::string_view::npos ? "/" : url.substr(pathStart));
  if (!target.empty() && target.front() == '?') target.insert(0, "/");
  recordReply(port, method, target, status, headers, body);
}

}  // namespace zel::testing
