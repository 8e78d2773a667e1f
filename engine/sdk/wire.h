// Value types of the engine records whose JSON form differs from their C++ form. The engine-side
// JSON codec (sdk/json.h) and the service's codec (engineipc) both write them this way:
// - Bytes: a byte string, written as standard Base64 with padding;
// - RawJSON: the text of one JSON value, carried verbatim (an empty text is JSON null);
// - StringMap: a map of texts, written as null when empty.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace sdk {

// Member flag of the records' Fields lists: the member is left out when it is false, 0, empty
// or absent. Equal to base::json::kOmitEmpty, so that one Fields list serves both codecs.
inline constexpr unsigned kOmitEmpty = 1;

struct Bytes : std::string {
  using std::string::string;
  using std::string::operator=;
  Bytes() = default;
  Bytes(std::string s) : std::string(std::move(s)) {}
  explicit Bytes(std::string_view s) : std::string(s) {}
};

struct RawJSON : std::string {
  using std::string::string;
  using std::string::operator=;
  RawJSON() = default;
  RawJSON(std::string s) : std::string(std::move(s)) {}
  explicit RawJSON(std::string_view s) : std::string(s) {}
};

struct StringMap : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  StringMap() = default;
  // The value for key, or "" when the map has none. A small map, as a persona is, is walked in
  // order, without making a string of the key for the search.
  std::string_view Get(std::string_view key) const {
    if (size() <= 16) {
      for (const auto& [k, v] : *this) {
        const int c = std::string_view(k).compare(key);
        if (c == 0) return v;
        if (c > 0) break;
      }
      return {};
    }
    auto it = find(std::string(key));
    return it == end() ? std::string_view() : std::string_view(it->second);
  }
};

}  // namespace sdk
