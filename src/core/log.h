// Named loggers of the agent: "main", "ibus", "sni", "xdnd".
#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace zel::log {

// Reads the logger's environment settings (SPDLOG_LEVEL) and makes the four
// loggers. Every logger starts at error unless the environment says otherwise.
// Idempotent; must run before any logger is used.
void init();

spdlog::logger* main();
spdlog::logger* ibus();
spdlog::logger* sni();
spdlog::logger* xdnd();

}  // namespace zel::log

namespace zel::log::lv {
// The four levels the agent uses, by the names its log lines give them.
inline constexpr auto debug = spdlog::level::debug;
inline constexpr auto info = spdlog::level::info;
inline constexpr auto warn = spdlog::level::warn;
inline constexpr auto error = spdlog::level::err;
}  // namespace zel::log::lv

namespace zel {

// Sets log levels from a selector: "?" lists the loggers on stdout and exits 0,
// "warn" sets every logger to warn, anything else is an RE2 expression that
// raises every logger whose name it matches (anywhere) to debug; an expression
// that does not compile prints the compiler's error on stdout and exits 255.
void EnableLogDetail(std::string_view selector);

}  // namespace zel

// ZLOG(main, debug, "/app/list request: method={} remote={}", m, r) with the
// levels debug, info, warn and error; keeps the caller's source position.
#define ZLOG(logger, lvl, ...) \
  SPDLOG_LOGGER_CALL(::zel::log::logger(), ::zel::log::lv::lvl, __VA_ARGS__)
