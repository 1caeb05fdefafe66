#include "support/api_record.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
  if (!file || !*file || !isAgentPort(port)) return;
  const bool truncated = body.size() > kMaxBody;
  if (truncated) body = body.substr(0, kMaxBody);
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
