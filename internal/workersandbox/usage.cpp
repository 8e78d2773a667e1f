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

}  // namespace

base::Result<ProcessUsage> ParseUsage(std::string_view status) {
  ProcessUsage u;
  size_t start = 0;
  while (start < status.size()) {
    size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    const auto f = Fields(status.substr(start, end - start));
    start = end + 1;
    if (f.size() < 2) continue;
    if (f[0] == "VmRSS:") u.residentBytes = Number<uint64_t>(f[1]) * 1024;
    if (f[0] == "Threads:") u.threads = Number<int64_t>(f[1]);
  }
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
  size_t start = 0;
  while (start < rollup.size()) {
    size_t end = rollup.find('\n', start);
    if (end == std::string_view::npos) end = rollup.size();
    const auto f = Fields(rollup.substr(start, end - start));
    start = end + 1;
    if (f.size() >= 2 && (f[0] == "Private_Clean:" || f[0] == "Private_Dirty:")) kib += Number<uint64_t>(f[1]);
  }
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
