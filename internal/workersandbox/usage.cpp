#include "workersandbox/usage.h"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace workersandbox {
namespace {

template <class T>
T Number(std::string_view field) {
  T n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  return ec == std::errc() && end == field.data() + field.size() ? n : 0;
}

// The white-space separated fields of one line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls line(name, value) for each line of /proc text with at least two fields.
template <class F>
void ForEachField(std::string_view text, F line) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto f = Fields(text.substr(start, end - start));
    start = end + 1;
    if (f.size() >= 2) line(f[0], f[1]);
  }
}

}  // namespace

base::Result<ProcessUsage> ParseUsage(std::string_view status) {
  ProcessUsage u;
  ForEachField(status, [&](std::string_view name, std::string_view value) {
    if (name == "VmRSS:") u.residentBytes = Number<uint64_t>(value) * 1024;
    if (name == "RssAnon:") u.anonymousBytes = Number<uint64_t>(value) * 1024;
    if (name == "VmPTE:") u.pageTableBytes = Number<uint64_t>(value) * 1024;
    if (name == "Threads:") u.threads = Number<int64_t>(value);
  });
  if (u.threads == 0) return base::Fail("worker has exited");
  return u;
}

base::Result<ProcessUsage> Usage(pid_t pid) {
  auto text = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/status", 1 << 16, "process status too large");
  if (!text) return std::unexpected(text.error());
  return ParseUsage(*text);
}

uint64_t ParsePrivateBytes(std::string_view rollup) {
  uint64_t kib = 0;
  ForEachField(rollup, [&](std::string_view name, std::string_view value) {
    if (name == "Private_Clean:" || name == "Private_Dirty:") kib += Number<uint64_t>(value);
  });
  return kib * 1024;
}

base::Result<uint64_t> PrivateBytes(pid_t pid) {
  auto text =
      base::ReadFileLimited("/proc/" + std::to_string(pid) + "/smaps_rollup", 1 << 16, "process memory too large");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return base::Fail("worker has exited");
  return ParsePrivateBytes(*text);
}

}  // namespace workersandbox
