// Parameter rules shared by the routes.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/request.h"

namespace zel::http {

// Reads a signed integer of at most 32 bits: optional sign, base prefix (0x, 0o,
// 0b, leading 0 for octal), underscores between digits; unreadable gives 0,
// out of range the nearest bound.
std::int32_t parseInt32(std::string_view s);

// parseInt32 of the first value of the parameter.
std::int32_t getUIN32(const Request& req, std::string_view name);

}  // namespace zel::http
