// Texts as the agent's log lines print them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zel {

// A double-quoted, escaped text: printable Unicode stays, control characters,
// quotes and backslashes are escaped, bytes that are not UTF-8 become \xNN.
std::string quote(std::string_view s);

// A list of quoted texts in square brackets separated by spaces: ["a" "b"].
std::string quoteList(const std::vector<std::string>& items);

// A list in its plain form: [a b c].
std::string listText(const std::vector<std::string>& items);

// Strips leading and trailing white space (space, \t, \n, \v, \f, \r and
// Unicode spaces such as U+00A0 and U+3000).
std::string trimSpace(std::string_view s);

}  // namespace zel
