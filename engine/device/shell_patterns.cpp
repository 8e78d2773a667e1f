#include "device/shell_patterns.h"

#include <optional>

#include "regexp/regexp.h"

namespace decoys {
namespace {

constexpr std::string_view kDownload = R"((^|[;|&]\s*|\$\(|\x60)\s*(?:(?:sudo|busybox)\s+)?(?:/\S*/)?(?:wget|curl|tftp)(?:\s|$))";
constexpr std::string_view kExecution =
    R"((^|[;|&]\s*|\$\(|\x60)\s*(?:(?:sudo|busybox)\s+)?(?:(?:/\S*/)?(?:sh|bash|ash|dash|python[23]?|perl|nc|netcat)(?:\s|$)|chmod\s+(?:\+x|[0-7]*[1357][0-7]{2})\s|\./\S|/(?:tmp|var/tmp|dev/shm)/\S))";
constexpr std::string_view kScriptExecution =
    R"((?i)(?:java\.lang\.(?:Runtime|ProcessBuilder)|Runtime\.getRuntime|ProcessBuilder\s*\(|\.exec\s*\(|\.execute\s*\(|class\.forname))";

// Compiled on first use, once per engine instance; the patterns are constants that compile.
bool Matches(std::optional<regexp::Regexp>& re, std::string_view pattern, std::string_view text) {
  if (!re) {
    auto compiled = regexp::Regexp::Compile(pattern);
    if (!compiled) return false;
    re.emplace(std::move(*compiled));
  }
  return re->Match(text);
}

}  // namespace

bool IsDownloadCommand(std::string_view command) {
  static std::optional<regexp::Regexp> re;
  return Matches(re, kDownload, command);
}

bool IsExecutionCommand(std::string_view command) {
  static std::optional<regexp::Regexp> re;
  return Matches(re, kExecution, command);
}

bool IsScriptExecution(std::string_view script) {
  static std::optional<regexp::Regexp> re;
  return Matches(re, kScriptExecution, script);
}

}  // namespace decoys
