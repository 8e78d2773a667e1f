// Helpers shared by the files of httpconfig.
#pragma once

#include <string>
#include <string_view>

#include "httpconfig/httpconfig.h"

namespace httpconfig {

// The severity of the detection rules a pack may raise, "" for any other text. The engine SDK's
// rule table will answer this once it is in the tree.
std::string_view PolicySeverity(std::string_view policy);

// Parse, compiling every expression to check it when compile_expressions is set; otherwise only
// their size is checked, and applying the pack compiles each one when a request first needs it.
sdk::expected<Pack, std::string> ParsePack(std::string_view text, bool compile_expressions);

}  // namespace httpconfig
