/*
 * Helpers for the app tests. They percent-encode query values, copy the fixture AppImage script
 * with its mode line swapped, and read the level word from the agent's log. AppEnv starts an agent
 * on its own bus and platform tree, with the fixture xpra's control directory in its environment.
 * restart rebuilds the agent from the options saved at construction, xpraDoes writes control files
 * into that directory, and xpraCalls reads back the calls recorded under its calls/ subdirectory.
 */
#include "app_env.h"

#include <dirent.h>

#include <algorithm>

namespace zel::apps::testing {

// Letters, digits and - _ . ~ pass through unchanged. Every other byte becomes % and two uppercase
// hex digits, high nibble first, so a space (0x20) gives "%20" and "/" (0x2F) gives "%2F".
std::string esc(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string appImage(const TempDir& dir, const std::string& mode, const std::string& tail) {
  auto script = readFile(std::string(ZEL_FIXTURES) + "/apps/appimage.sh");
  auto at = script.find("mode=good");
  // 9 is the length of "mode=good", so only that text is replaced by "mode=" and the requested
  // mode.
  script.replace(at, 9, "mode=" + mode);
  // The file name carries the mode, so copies in different modes can sit side by side in one
  // directory.
  auto path = dir / ("stand-in-" + mode + ".AppImage");
  writeFile(path, script + tail, 0644);
  return path;
}

std::string logLevelOf(const Agent& agent, std::string_view text) {
  if (!agent.waitForLog(text)) return "";
  auto log = agent.log();
  auto at = log.find(text);
  // The level is searched only between the start of the line and the matched text, not in the
  // message that follows it.
  auto start = log.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  std::string line = log.substr(from, at - from);
  // "warning" is tried before "warn" so the longer word wins. "?" means the text was found but its
  // line has no level word.
  for (auto lvl : {"debug", "info", "warning", "warn", "error"})
    if (line.find(std::string(" ") + lvl + " [") != std::string::npos) return lvl;
  return "?";
}

AppEnv::AppEnv(Opts o) {
  Agent::Options ao;
  ao.tree = &tree;
  ao.busAddress = bus.address();
  ao.env = std::move(o.env);
  ao.env["XPRA_STANDIN_DIR"] = xpraDir.path();
  // A level the caller put in env is kept; debug is set only when none was given.
  if (!ao.env.count("SPDLOG_LEVEL")) ao.env["SPDLOG_LEVEL"] = "debug";
  if (o.xpraOnPath) ao.pathPrefix = std::string(ZEL_FIXTURES) + "/apps/bin";
  // The options are copied here, before being moved into the agent, so restart can build an
  // identical agent.
  agentOptions_ = ao;
  agent = std::make_unique<Agent>(std::move(ao));
}

void AppEnv::restart() {
  // The old agent is destroyed before the new one is constructed from the saved options.
  agent.reset();
  agent = std::make_unique<Agent>(agentOptions_);
}

void AppEnv::xpraDoes(const std::string& what, const std::string& value) const {
  writeFile(xpraDir / what, value);
}

std::vector<std::pair<int, std::vector<std::string>>> AppEnv::xpraCalls() const {
  std::vector<std::pair<int, std::vector<std::string>>> out;
  DIR* d = ::opendir((xpraDir / "calls").c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Only names that start with a digit and hold no dot are read. The name is the pid, and the
    // file holds that call's arguments separated by NUL bytes.
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) || n.find('.') != std::string::npos) continue;
    auto raw = readFile(xpraDir / ("calls/" + n));
    std::vector<std::string> args;
    size_t i = 0;
    while (i < raw.size()) {
      auto j = raw.find('\0', i);
      args.push_back(raw.substr(i, j - i));
      i = j + 1;
    }
    out.emplace_back(std::stoi(n), std::move(args));
  }
  ::closedir(d);
  // Pairs sort by pid first, which gives the pid order the callers expect.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zel::apps::testing
