/*
 * Runs a peer program as a child with its stdin on one pipe and its stdout and stderr together on
 * another, and lets a test write lines to it and read what it prints. Every byte read is appended
 * to out_. waitFor searches all of out_, while nextLine only looks past taken_, so a line it
 * returned is never returned again but stays in output() and in later waitFor results. exited
 * reaps the child without blocking and records its status. The destructor kills and reaps a child
 * that exited has not reaped yet.
 */
#include "piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/harness.h"

namespace zel::testing {

PipedChild::PipedChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that died must fail a send, not end the test
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of any program this process executes later; in this
  // child, dup2 gives descriptors 0, 1 and 2 without the flag, so only those survive execve.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The copies give execve the non-const char* it needs, and every allocation happens before fork,
  // so the child only duplicates descriptors and calls exec.
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_fd_ = out[0];
}

PipedChild::~PipedChild() {
  ::close(in_);
  ::close(out_fd_);
  // exited sets pid_ to -1 once it has reaped the child, so a reaped pid is never signalled.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool PipedChild::send(std::string_view line) {
  std::string s(line);
  s += '\n';
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(in_, s.data() + off, s.size() - off);
    // With SIGPIPE ignored, a write to a pipe whose reader is gone returns -1 and ends the loop
    // here; partial writes go round again.
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string PipedChild::waitFor(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::string more = readUntil(out_fd_, "\n", std::chrono::milliseconds(200));
    out_ += more;
    // Stopping only when a read brings nothing and the child has ended keeps output the child
    // wrote just before exiting.
    if (more.empty() && exited()) break;
  }
  return out_;
}

std::optional<std::string> PipedChild::nextLine(std::string_view prefix, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // taken_ moves only past a matching line, so non-matching lines before it are consumed with
    // it; for out_ "A\nTEXT 1 5 61\n" and prefix "TEXT 1 ", the result is "5 61" and taken_ ends
    // after both lines.
    for (size_t at = taken_; at < out_.size();) {
      const size_t end = out_.find('\n', at);
      if (end == std::string::npos) break;
      std::string_view line(out_.data() + at, end - at);
      if (line.starts_with(prefix)) {
        taken_ = end + 1;
        return std::string(line.substr(prefix.size()));
      }
      at = end + 1;
    }
    // The buffer is scanned before the deadline check, so a line that has already arrived is
    // returned even after the time has run out.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::string more = readUntil(out_fd_, "\n", std::chrono::milliseconds(200));
    out_ += more;
    if (more.empty() && exited()) return std::nullopt;
  }
}

bool PipedChild::exited() {
  if (pid_ <= 0) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    // A child killed by SIGKILL (signal 9) reports 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return true;
  }
  return false;
}

std::string clientMachineId() {
  for (const char* f : {"/var/lib/dbus/machine-id", "/etc/machine-id"})
    if (exists(f)) return readFile(f);
  return "machine-id";
}

// Each byte becomes two digits, high half first: "A", byte 0x41, gives "41".
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

}  // namespace zel::testing
