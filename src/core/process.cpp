#include "core/process.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/files.h"

namespace zel::proc {

struct Child::Impl {
  int pid = 0;
  int outFd = -1;  // captured stdout (and stderr with Output::Combined)
  int errFd = -1;  // captured stderr with Output::Separate
  bool waited = false;

  // Reaps the child; its status as waitpid gives it.
  int reap() {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    waited = true;
    return st;
  }
  ~Impl() {
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    if (pid > 0 && !waited) reap();  // no zombie left behind
  }
};

namespace {

// Spawn attempts while the program is busy for exec: about 1.5 s in all.
constexpr int kBusyAttempts = 12;

// GLib 2.74 reports an exec that met ETXTBSY as G_SPAWN_ERROR_FAILED, naming
// the reason only in the message (in g_strerror's words).
bool busyForExec(const GError* e) {
  if (!e || e->domain != G_SPAWN_ERROR) return false;
  return e->code == G_SPAWN_ERROR_TXTBUSY || std::strstr(e->message, g_strerror(ETXTBSY)) != nullptr;
}

std::string signalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string t = s ? s : "signal " + std::to_string(sig);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

std::string takeError(GError* e) {
  std::string s = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return s;
}

bool isExecutable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string Exit::errorText() const {
  if (exited) return code == 0 ? "" : "exit status " + std::to_string(code);
  return "signal: " + signalName(signal);
}

std::expected<std::string, std::string> lookPath(const std::string& name) {
  auto notFound = "exec: \"" + name + "\": executable file not found in $PATH";
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    struct stat st {};
    int e = ::stat(name.c_str(), &st) != 0 ? errno : EACCES;
    return std::unexpected("fork/exec " + name + ": " + errnoText(e));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string_view::npos) j = dirs.size();
    std::string cand(j > i ? dirs.substr(i, j - i) : std::string_view("."));
    cand += '/';
    cand += name;
    if (isExecutable(cand)) return cand;
    i = j + 1;
  }
  return std::unexpected(notFound);
}

Child::Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return impl_ ? impl_->pid : 0; }

Exit Child::wait() {
  Exit x;
  if (!impl_ || impl_->waited) return x;
  x.pid = impl_->pid;
  // Drain both pipes together before reaping, so a chatty child never blocks.
  std::string* sinks[2] = {&x.out, &x.err};
  pollfd fds[2] = {{impl_->outFd, POLLIN, 0}, {impl_->errFd, POLLIN, 0}};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
      }
    }
  }
  impl_->outFd = impl_->errFd = -1;
  int st = impl_->reap();
  if (WIFEXITED(st)) {
    x.exited = true;
    x.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    x.signal = WTERMSIG(st);
  }
  return x;
}

namespace {

std::atomic<unsigned long> childNoFile{0};

// Runs in the child between fork and exec: system calls only.
void childSetup(gpointer) {
  const rlim_t soft = childNoFile.load(std::memory_order_relaxed);
  rlimit lim{};
  if (soft == 0 || ::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = std::min(soft, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

void setChildOpenFileLimit(unsigned long soft) { childNoFile.store(soft, std::memory_order_relaxed); }

std::expected<Child, std::string> start(const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty()) return std::unexpected(std::string("exec: no command"));
  auto prog = lookPath(argv[0]);
  if (!prog) return std::unexpected(prog.error());

  std::vector<const char*> args;
  args.push_back(prog->c_str());
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].c_str());
  args.push_back(nullptr);

  // The agent's environment with the given entries replaced.
  gchar** envp = g_get_environ();
  for (auto& [k, v] : opts.setEnv) envp = g_environ_setenv(envp, k.c_str(), v.c_str(), TRUE);

  // We reap the child ourselves (so its pid is known for certain and stays ours
  // until waited for); every descriptor of the agent but the three standard ones
  // is closed in the child.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  };
  if (opts.output != Output::Inherit && ::pipe2(out, O_CLOEXEC) != 0) {
    g_strfreev(envp);
    return std::unexpected("pipe: " + errnoText(errno));
  }
  if (opts.output == Output::Separate && ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    g_strfreev(envp);
    return std::unexpected("pipe: " + errnoText(e));
  }
  const int childOut = opts.output == Output::Inherit ? -1 : out[1];
  const int childErr = opts.output == Output::Separate ? err[1] : opts.output == Output::Combined ? out[1] : -1;

  GPid pid = 0;
  GError* gerr = nullptr;
  // A file that was just written (an uploaded AppImage) is busy for exec as
  // long as any process holds it open for writing, and a child that another
  // thread forks at that moment holds every descriptor until its own exec.
  // That passes within moments: try again a few times before giving up.
  auto pause = std::chrono::milliseconds(5);
  for (int attempt = 1;; ++attempt) {
    const gboolean ok = g_spawn_async_with_pipes_and_fds(
        opts.cwd.empty() ? nullptr : opts.cwd.c_str(), args.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, childSetup,
        nullptr, -1, childOut, childErr, nullptr, nullptr, 0, &pid, nullptr, nullptr, nullptr, &gerr);
    if (ok || !busyForExec(gerr) || attempt == kBusyAttempts) break;
    g_clear_error(&gerr);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  g_strfreev(envp);
  if (gerr) {
    closeAll();
    return std::unexpected("fork/exec " + *prog + ": " + takeError(gerr));
  }
  if (out[1] >= 0) ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);

  Child c;
  c.impl_ = std::make_unique<Child::Impl>();
  c.impl_->pid = pid;
  c.impl_->outFd = out[0];
  c.impl_->errFd = err[0];
  return c;
}

std::expected<Exit, std::string> run(const std::vector<std::string>& argv, const Options& opts) {
  auto c = start(argv, opts);
  if (!c) return std::unexpected(c.error());
  return c->wait();
}

}  // namespace zel::proc
