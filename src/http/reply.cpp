/*
 * Reply helpers shared by handlers: case-insensitive header edits on Response, a JSON encoder
 * whose output is escaped for embedding, and short senders and checks that all end in
 * Response::send.
 */
#include "http/reply.h"

#include <strings.h>

#include "core/log.h"

namespace zel::http {

void Response::setHeader(std::string name, std::string value) {
  // A header already present under any case is overwritten in place, keeping its spelling and
  // position; only a new name is appended.
  for (auto& [k, v] : headers_) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (auto& [k, v] : headers_)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

void Response::removeHeader(std::string_view name) {
  // Every header matching the name in any case is removed, not only the first.
  std::erase_if(headers_, [&](const auto& h) {
    return h.first.size() == name.size() && ::strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

std::string encodeJSON(const nlohmann::ordered_json& v) {
  // Compact output, no ASCII-only escaping, and invalid UTF-8 replaced instead of thrown on.
  std::string raw = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Outside strings the encoding is pure ASCII without these characters, so a
  // plain pass over the text only touches string contents.
  std::string out;
  // The extra byte is for the closing newline; escapes may still grow the string.
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // The three-byte UTF-8 form of U+2028 or U+2029 becomes its escape, and i skips the two
      // continuation bytes.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

void sendJSON(Response& res, unsigned status, const nlohmann::ordered_json& v, bool typed) {
  // Without typed no Content-Type is set here, so send sniffs the body.
  if (typed) res.setHeader("Content-Type", "application/json");
  res.send(status, encodeJSON(v));
}

void sendText(Response& res, unsigned status, std::string_view text) { res.send(status, text); }

void sendEmpty(Response& res, unsigned status) { res.send(status, ""); }

void logRequest(const Request& req) {
  ZLOG(main, debug, "{} request: method={} remote={}", req.path(), req.method(), req.remote());
}

bool checkMethod(const Request& req, Response& res, std::initializer_list<std::string_view> allowed,
                 spdlog::level::level_enum level) {
  for (auto m : allowed)
    if (req.method() == m) return true;
  SPDLOG_LOGGER_CALL(log::main(), level, "{} rejected: method={}", req.path(), req.method());
  sendEmpty(res, 405);
  return false;
}

}  // namespace zel::http
