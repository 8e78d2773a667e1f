// The wire form of the simulated cache: commands as RESP2 arrays of bulk strings or as inline
// lines, and RESP2 replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace redis {

struct Parsed {
  enum class Status { kCommand, kIncomplete, kError };
  Status status = Status::kIncomplete;
  std::vector<std::string> args;  // kCommand; empty for a blank inline line
  size_t consumed = 0;            // bytes of the buffer the command took (kCommand)
  std::string error;              // kError: the parser's message
};

// Parses the command at the start of buf.
Parsed ParseCommand(std::string_view buf);

// Replies.
std::string Simple(std::string_view s);  // "+s"
std::string Error(std::string_view message);  // "-message"
std::string Integer(int64_t n);
std::string Bulk(std::string_view s);
inline constexpr std::string_view kNull = "$-1\r\n";
std::string ArrayHeader(size_t n);

}  // namespace redis
