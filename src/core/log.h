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

namespace zel {

// Sets log levels from a selector: "?" lists the loggers on stdout and exits 0,
// "warn" sets every logger to warn, anything else is an RE2 expression that
// raises every logger whose name it matches (anywhere) to debug; an expression
// that does not compile prints the compiler's error on stdout and exits 255.
void EnableLogDetail(std::string_view selector);

}  // namespace zel

// ZLOG(main, debug, "/app/list request: method={} remote={}", m, r)
// keeps the caller's source position in the line.
#define ZLOG(logger, lvl, ...) \
  SPDLOG_LOGGER_CALL(::zel::log::logger(), ::spdlog::level::lvl, __VA_ARGS__)
