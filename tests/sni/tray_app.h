// The real tray application of tests/fixtures/sni/tray_app.py (libayatana-
// appindicator with a Gtk menu) run under xvfb-run on a given session bus, with
// its standard input for commands and its standard output read line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace zel::testing {

class TrayApp {
 public:
  // What READY told about the application once it had registered.
  struct Ready {
    std::string unique, itemPath, menuPath;
    std::string sname() const { return unique + "@" + itemPath; }
  };

  // Why the application cannot run here, or "" when it can be tried.
  static std::string unavailable() {
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) return "xvfb-run is not installed (Debian package xvfb)";
    if (::access(ZEL_SYSTEM_PYTHON, X_OK) != 0) return std::string(ZEL_SYSTEM_PYTHON) + " is not installed";
    return "";
  }

  TrayApp(const std::string& busAddress, const std::string& home, const std::string& id = "zel_tray_test") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // xvfb-run, its X server and the app: one group to end together
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<std::string> argv = {"/usr/bin/xvfb-run", "-a", ZEL_SYSTEM_PYTHON,
                                       std::string(ZEL_FIXTURES) + "/sni/tray_app.py", id};
      std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + busAddress, "HOME=" + home,
                                      "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "LANG=C.UTF-8"};
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  ~TrayApp() {
    quit();
    if (pid_ > 0 && !waitExit(std::chrono::seconds(15))) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    ::close(out_);
  }
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Waits for READY; nullopt when the app ended or said something else first
  // (output() tells what, and bindingsMissing() whether the libraries are absent).
  std::optional<Ready> waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!waitFor("READY ", timeout)) return std::nullopt;
    std::istringstream line(out_text_.substr(out_text_.find("READY ") + 6));
    Ready r;
    line >> r.unique >> r.itemPath >> r.menuPath;
    return r;
  }
  bool bindingsMissing() const { return out_text_.find("NOBINDINGS") != std::string::npos; }

  // Sends one command line (see the script) and waits for its DONE.
  bool command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    const std::string word = line.substr(0, line.find(' '));
    return waitFor("DONE " + word + "\n", timeout, ++commands_[word]);
  }
  // Asks the app to leave the bus and exit; closing its input does the same.
  void quit() {
    if (in_ < 0) return;
    (void)!::write(in_, "quit\n", 5);
    ::close(in_);
    in_ = -1;
  }
  // Waits until the output holds text (its nth appearance); false on time-out or exit.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30), int nth = 1) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (occurrences(text) >= nth) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return occurrences(text) >= nth;  // the app has ended
      out_text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& output() const { return out_text_; }

  bool waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  int status() const { return status_; }

 private:
  int occurrences(const std::string& text) const {
    int n = 0;
    for (auto at = out_text_.find(text); at != std::string::npos; at = out_text_.find(text, at + text.size())) ++n;
    return n;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string out_text_;
  std::map<std::string, int> commands_;
};

}  // namespace zel::testing
