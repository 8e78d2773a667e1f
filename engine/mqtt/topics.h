// MQTT topic names and filters: their syntax and how a filter matches a topic.
#pragma once

#include <string_view>

namespace mqtt {

bool HasWildcard(std::string_view s);
// "#" only alone as the last level, "+" only alone in a level; not empty.
bool ValidFilter(std::string_view filter);
// Whether filter covers topic; a topic beginning with "$" is not matched by a filter that
// begins with a wildcard.
bool Matches(std::string_view filter, std::string_view topic);

}  // namespace mqtt
