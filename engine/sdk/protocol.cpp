#include "sdk/protocol.h"

#include "sdk/text.h"

namespace sdk {

CommandLine SplitCommand(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {ToUpper(line), {}};
  return {ToUpper(line.substr(0, blank)), TrimSpace(line.substr(blank + 1))};
}

void AppendLine(Bytes& data, std::string_view text) {
  data += text;
  data += "\r\n";
}

}  // namespace sdk
