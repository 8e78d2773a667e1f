#include <algorithm>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/strings.h"
#include "core/network/network.h"

namespace core {
namespace {

// Filled once at start, before any task runs, and only read afterwards.
std::unordered_map<std::string, std::string>& Vendors() {
  static std::unordered_map<std::string, std::string> vendors;
  return vendors;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of width hex digits, each followed by sep except the last.
std::optional<std::string> ParseGroups(std::string_view s, size_t width, char sep) {
  const size_t groups = 12 / width;
  if (s.size() != groups * width + (groups - 1)) return std::nullopt;
  std::string bytes;
  for (size_t g = 0; g < groups; ++g) {
    const size_t start = g * (width + 1);
    if (g + 1 < groups && s[start + width] != sep) return std::nullopt;
    for (size_t i = 0; i < width; i += 2) {
      const int hi = HexValue(s[start + i]);
      const int lo = HexValue(s[start + i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<char>(hi << 4 | lo));
    }
  }
  return bytes;
}

// A CSV reader with the usual quoting rules: fields separated by commas, double quotes around
// fields that hold commas, quotes or line ends, a doubled quote for a quote inside them; blank
// lines are skipped.
class CSVReader {
 public:
  explicit CSVReader(std::string_view text) : s_(text) {}

  // The next record; nullopt at the end or on a malformed record.
  std::optional<std::vector<std::string>> Next() {
    while (pos_ < s_.size() && (s_[pos_] == '\n' || (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n'))) {
      pos_ += s_[pos_] == '\r' ? 2 : 1;
    }
    if (pos_ >= s_.size()) return std::nullopt;
    std::vector<std::string> fields;
    std::string field;
    while (true) {
      if (pos_ < s_.size() && s_[pos_] == '"') {
        ++pos_;
        while (true) {
          const size_t q = s_.find('"', pos_);
          if (q == std::string_view::npos) return std::nullopt;
          field.append(s_.substr(pos_, q - pos_));
          pos_ = q + 1;
          if (pos_ < s_.size() && s_[pos_] == '"') {
            field.push_back('"');
            ++pos_;
            continue;
          }
          break;
        }
        if (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '\r' && s_[pos_] != '\n') return std::nullopt;
      } else {
        const size_t end = s_.find_first_of(",\r\n", pos_);
        const std::string_view raw = s_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
        if (raw.find('"') != std::string_view::npos) return std::nullopt;
        field.append(raw);
        pos_ += raw.size();
      }
      fields.push_back(std::move(field));
      field.clear();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
      return fields;
    }
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string CanonicalMac(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (auto groups = base::Split(s, ':'); groups.size() == 6) {
    for (auto& g : groups) {
      if (g.size() == 1) g.insert(g.begin(), '0');
    }
    s = fmt::format("{}", fmt::join(groups, ":"));
  }
  std::optional<std::string> bytes = ParseGroups(s, 2, s.size() > 2 && s[2] == '-' ? '-' : ':');
  if (!bytes) bytes = ParseGroups(s, 4, '.');
  if (!bytes) return "";
  const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  if ((b[0] & 1) || std::all_of(b, b + 6, [](unsigned char c) { return c == 0; })) return "";
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::string MacAssignment(std::string_view mac) {
  const std::string c = CanonicalMac(mac);
  if (c.empty()) return "";
  return (HexValue(c[1]) & 2) ? "local" : "universal";
}

std::string LookupMacVendor(std::string_view mac) {
  if (MacAssignment(mac) != "universal") return "";
  const std::string c = CanonicalMac(mac);
  const std::string key = base::ToUpper(c.substr(0, 2) + c.substr(3, 2) + c.substr(6, 2));
  const auto& vendors = Vendors();
  const auto it = vendors.find(key);
  return it == vendors.end() ? "" : it->second;
}

void LoadVendors(std::string_view csv) {
  auto& vendors = Vendors();
  CSVReader reader(csv);
  std::optional<size_t> fieldCount;
  while (auto record = reader.Next()) {
    if (!fieldCount) fieldCount = record->size();
    if (record->size() != *fieldCount) return;
    if (record->size() >= 3) vendors[base::ToUpper((*record)[1])] = (*record)[2];
  }
}

}  // namespace core
