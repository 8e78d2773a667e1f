// Helpers shared by the files of httpconfig.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "httpconfig/httpconfig.h"
#include "regexp/regexp.h"

namespace httpconfig {

// The severity of the detection rules a pack may raise, "" for any other text. The engine SDK's
// rule table will answer this once it is in the tree.
std::string_view PolicySeverity(std::string_view policy);

// Compiled expressions by pattern: Parse compiles each one to check it, and applying the pack
// then uses the same ones.
using RegexCache = std::map<std::string, std::unique_ptr<regexp::Regexp>, std::less<>>;

// Parse, keeping the compiled expressions in cache when one is given.
sdk::expected<Pack, std::string> ParsePack(std::string_view text, RegexCache* cache);

}  // namespace httpconfig
