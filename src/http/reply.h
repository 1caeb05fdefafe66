// The reply forms and conventions every handler shares.
#pragma once

#include <nlohmann/json.hpp>
#include <spdlog/common.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace zel::http {

// Compact JSON with a newline after it; "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD.
std::string encodeJSON(const nlohmann::ordered_json& v);

// A JSON reply; with typed the Content-Type is "application/json", else sniffed.
void sendJSON(Response& res, unsigned status, const nlohmann::ordered_json& v, bool typed = true);

// A plain-text error or message without a newline after it.
void sendText(Response& res, unsigned status, std::string_view text);

// Status with an empty body.
void sendEmpty(Response& res, unsigned status);

// The first line of every handler: debug on "main", "<path> request: method=… remote=…".
void logRequest(const Request& req);

// The method check: when the method is not among allowed, logs "<path> rejected:
// method=<m>" on "main" at the given level, answers 405 with an empty body and
// returns false.
bool checkMethod(const Request& req, Response& res, std::initializer_list<std::string_view> allowed,
                 spdlog::level::level_enum level = spdlog::level::warn);

}  // namespace zel::http
