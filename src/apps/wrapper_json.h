// The JSON body that /app/wrapper saves: a record with one string member.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zel::apps {

// The "content" member (name matched without regard to letter case; a later
// member wins, null leaves it as it was) of the first JSON value in body;
// "" when the value is null or has no content. nullopt when the body does not
// start with a JSON object (or null), or content is neither a string nor null.
// Nothing after the first value is read.
std::optional<std::string> readWrapperJSON(std::string_view body);

}  // namespace zel::apps
