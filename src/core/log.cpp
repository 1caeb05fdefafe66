#include "core/log.h"

#include <re2/re2.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace zel::log {
namespace {

struct Loggers {
  std::shared_ptr<spdlog::logger> main, ibus, sni, xdnd;
};

Loggers& loggers() {
  static Loggers l = [] {
    // Defaults first, then the environment (SPDLOG_LEVEL=main=debug,ibus=info)
    // may override them, and only then are the loggers made so they pick it up.
    spdlog::set_level(spdlog::level::err);
    spdlog::cfg::load_env_levels();
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto make = [&](const char* name) {
      auto lg = std::make_shared<spdlog::logger>(name, sink);
      spdlog::initialize_logger(lg);  // applies the configured level and registers
      lg->set_pattern("%Y-%m-%d %H:%M:%S.%e %l [%n] %s:%# %v");
      return lg;
    };
    Loggers l;
    l.main = make("main");
    l.ibus = make("ibus");
    l.sni = make("sni");
    l.xdnd = make("xdnd");
    return l;
  }();
  return l;
}

}  // namespace

void init() { (void)loggers(); }
spdlog::logger* main() { return loggers().main.get(); }
spdlog::logger* ibus() { return loggers().ibus.get(); }
spdlog::logger* sni() { return loggers().sni.get(); }
spdlog::logger* xdnd() { return loggers().xdnd.get(); }

}  // namespace zel::log

namespace zel {

void EnableLogDetail(std::string_view selector) {
  log::init();
  std::vector<std::shared_ptr<spdlog::logger>> all;
  // The registry also holds spdlog's unnamed default logger, which is not ours.
  spdlog::apply_all([&](std::shared_ptr<spdlog::logger> lg) {
    if (!lg->name().empty()) all.push_back(std::move(lg));
  });

  if (selector == "?") {
    std::vector<std::string> names;
    for (auto& lg : all) names.push_back(lg->name());
    std::sort(names.begin(), names.end());
    std::string line = "All Modules: [";
    for (size_t i = 0; i < names.size(); ++i) line += (i ? " " : "") + names[i];
    line += "]\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (selector == "warn") {
    for (auto& lg : all) lg->set_level(spdlog::level::warn);
    return;
  }
  // A selector of plain printable ASCII without RE2's special characters matches
  // exactly where it occurs as text: no expression to compile (which at start-up
  // would bring in about 0.5 MiB of RE2's code for the selector "xdnd").
  const bool literal = std::all_of(selector.begin(), selector.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && std::string_view("\\.+*?()|[]{}^$").find(c) == std::string_view::npos;
  });
  if (literal) {
    for (auto& lg : all)
      if (lg->name().find(selector) != std::string::npos) lg->set_level(spdlog::level::debug);
    return;
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(selector.data(), selector.size()), opts);
  if (!re.ok()) {
    std::string msg = re.error() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    std::fflush(stdout);
    std::exit(255);
  }
  for (auto& lg : all) {
    if (RE2::PartialMatch(lg->name(), re)) lg->set_level(spdlog::level::debug);
  }
}

}  // namespace zel
