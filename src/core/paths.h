// Lexical path handling; nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// Shortest lexically equivalent path: repeated slashes collapse, "." elements
// go, ".." removes the element before it (and is dropped at the root), no
// trailing slash except for the root itself; an empty result is ".".
std::string cleanPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

// True when p equals dir or lies beneath it; both must be clean.
bool isWithin(std::string_view p, std::string_view dir);

// Last element of a path ("" for ""), as the file name of a client upload.
std::string baseName(std::string_view p);

}  // namespace zel
