#include "core/process.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/files.h"

namespace zel::proc {

struct Child::Impl {
  GSubprocess* sp = nullptr;
  int pid = 0;
  Output output = Output::Inherit;
  bool waited = false;
  ~Impl() {
    if (sp && !waited) g_subprocess_wait(sp, nullptr, nullptr);  // no zombie left behind
    if (sp) g_object_unref(sp);
  }
};

namespace {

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

std::string bytesText(GBytes* b) {
  if (!b) return "";
  gsize n = 0;
  auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
  std::string s(d ? d : "", n);
  g_bytes_unref(b);
  return s;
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
  GSubprocess* sp = impl_->sp;
  if (impl_->output == Output::Inherit) {
    g_subprocess_wait(sp, nullptr, nullptr);
  } else {
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    // communicate() drains both pipes before waiting, so a chatty child never blocks.
    g_subprocess_communicate(sp, nullptr, nullptr, &out, &err, nullptr);
    x.out = bytesText(out);
    x.err = bytesText(err);
    g_subprocess_wait(sp, nullptr, nullptr);
  }
  impl_->waited = true;
  if (g_subprocess_get_if_exited(sp)) {
    x.exited = true;
    x.code = g_subprocess_get_exit_status(sp);
  } else if (g_subprocess_get_if_signaled(sp)) {
    x.signal = g_subprocess_get_term_sig(sp);
  }
  return x;
}

std::expected<Child, std::string> start(const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty()) return std::unexpected(std::string("exec: no command"));
  auto prog = lookPath(argv[0]);
  if (!prog) return std::unexpected(prog.error());

  int flags = G_SUBPROCESS_FLAGS_NONE;
  if (opts.output == Output::Separate) flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE;
  if (opts.output == Output::Combined) flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE;
  GSubprocessLauncher* l = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags));
  if (!opts.cwd.empty()) g_subprocess_launcher_set_cwd(l, opts.cwd.c_str());
  for (auto& [k, v] : opts.setEnv) g_subprocess_launcher_setenv(l, k.c_str(), v.c_str(), TRUE);

  std::vector<const char*> args;
  args.push_back(prog->c_str());
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].c_str());
  args.push_back(nullptr);

  GError* err = nullptr;
  GSubprocess* sp = g_subprocess_launcher_spawnv(l, args.data(), &err);
  g_object_unref(l);
  if (!sp) return std::unexpected("fork/exec " + *prog + ": " + takeError(err));

  Child c;
  c.impl_ = std::make_unique<Child::Impl>();
  c.impl_->sp = sp;
  c.impl_->output = opts.output;
  if (const char* id = g_subprocess_get_identifier(sp)) c.impl_->pid = std::atoi(id);
  return c;
}

std::expected<Exit, std::string> run(const std::vector<std::string>& argv, const Options& opts) {
  auto c = start(argv, opts);
  if (!c) return std::unexpected(c.error());
  return c->wait();
}

}  // namespace zel::proc
