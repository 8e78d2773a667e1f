#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/strings.h"
#include "core/network/network.h"

namespace core {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The vendor table, kept compact because it lives as long as the process: the assignments as
// 24-bit numbers in order, each naming its organisation in one text that holds every distinct
// name once (the MA-L list names about 19,000 organisations in 32,000 rows). Only assignments of
// six hexadecimal digits are kept, since no lookup can ask for any other. Filled once at start,
// before any task runs, and only read afterwards.
class VendorTable {
  struct Entry {
    uint32_t assignment;
    uint32_t offset;
    uint32_t size;
  };

 public:
  // One load: rows added in order, a later row for an assignment replacing an earlier one (also
  // one of an earlier load); `limit` bounds the bytes of the names added.
  class Load {
   public:
    Load(VendorTable& table, size_t limit) : table_(table) { table_.names_.reserve(table_.names_.size() + limit); }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;
    ~Load() { table_.Merge(std::move(rows_)); }

    void Add(uint32_t assignment, std::string_view name) {
      auto& names = table_.names_;
      if (name.size() > names.capacity() - names.size()) return;
      const size_t offset = names.size();
      names.append(name);
      // The views point into the names, which the reserve keeps in place until the end.
      const auto [it, fresh] = seen_.try_emplace(std::string_view(names).substr(offset), static_cast<uint32_t>(offset));
      if (!fresh) names.resize(offset);
      rows_.push_back({assignment, it->second, static_cast<uint32_t>(name.size())});
    }

   private:
    VendorTable& table_;
    std::unordered_map<std::string_view, uint32_t> seen_;
    std::vector<Entry> rows_;
  };

  std::string_view Find(uint32_t assignment) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), assignment,
                                     [](const Entry& e, uint32_t a) { return e.assignment < a; });
    if (it == entries_.end() || it->assignment != assignment) return {};
    return std::string_view(names_).substr(it->offset, it->size);
  }

 private:
  void Merge(std::vector<Entry> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Entry& a, const Entry& b) { return a.assignment < b.assignment; });
    std::vector<Entry> merged;
    merged.reserve(entries_.size() + rows.size());
    auto old = entries_.begin();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i + 1 < rows.size() && rows[i + 1].assignment == rows[i].assignment) continue;
      for (; old != entries_.end() && old->assignment < rows[i].assignment; ++old) merged.push_back(*old);
      if (old != entries_.end() && old->assignment == rows[i].assignment) ++old;
      merged.push_back(rows[i]);
    }
    merged.insert(merged.end(), old, entries_.end());
    merged.shrink_to_fit();
    entries_ = std::move(merged);
    names_.shrink_to_fit();
  }

  std::vector<Entry> entries_;
  std::string names_;
};

VendorTable& Vendors() {
  static VendorTable vendors;
  return vendors;
}

// The assignment of six hexadecimal digits as a number; nullopt for any other text.
std::optional<uint32_t> Assignment(std::string_view text) {
  if (text.size() != 6) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    const int d = HexValue(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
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
  const auto assignment = Assignment(c.substr(0, 2) + c.substr(3, 2) + c.substr(6, 2));
  return assignment ? std::string(Vendors().Find(*assignment)) : "";
}

void LoadVendors(std::string_view csv) {
  VendorTable::Load load(Vendors(), csv.size());
  CSVReader reader(csv);
  std::optional<size_t> fieldCount;
  while (auto record = reader.Next()) {
    if (!fieldCount) fieldCount = record->size();
    if (record->size() != *fieldCount) return;
    if (record->size() < 3) continue;
    if (const auto assignment = Assignment((*record)[1])) load.Add(*assignment, (*record)[2]);
  }
}

}  // namespace core
