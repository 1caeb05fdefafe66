/*
 * Runs the Python client script as a child process with its stdout on a pipe, and takes the port
 * from the first line the script prints. Tests read the events file the script appends to, or poll
 * it until some text appears. The destructor kills and reaps the child, and queryEscape
 * percent-encodes query values.
 */
#include "relay/fake_client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace zel::testing {

FakeClient::FakeClient() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string script = std::string(ZEL_FIXTURES) + "/relay/client.py";
  const std::string events = dir_ / "events";
  writeFile(events, "");
  // In the child, stdout becomes the pipe's write end; 127 is the exit code if exec fails.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(ZEL_SYSTEM_PYTHON, ZEL_SYSTEM_PYTHON, script.c_str(), events.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  port_ = line.empty() ? 0 : std::stoi(line);
  if (port_ == 0) throw std::runtime_error("the fake client did not start");
}

FakeClient::~FakeClient() {
  // pid_ stays -1 when no child was forked.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string FakeClient::base(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string FakeClient::events() const { return readFile(dir_ / "events"); }

bool FakeClient::waitForEvent(std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The events file is checked before the deadline test, so even a zero timeout reads it once;
  // after that it polls every 20 ms.
  while (true) {
    if (events().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Works byte by byte, so each byte of a multibyte character is escaped on its own; e.g. "a
    // b\\" gives "a%20b%5C", and a NUL gives %00.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace zel::testing
