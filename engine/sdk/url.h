// Request targets and query strings of HTTP requests: percent-decoding, query pairs and the
// origin-form target ("/path?query") that web decoys and the HTTP rules read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdk {

// Query pairs in the order they came; a key may repeat.
using Query = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes into out, and "+" as a blank when plus_is_space; false on a malformed
// escape.
bool Unescape(std::string_view s, bool plus_is_space, std::string& out);

// The lenient decoding: each "%" with two hexadecimal digits becomes that byte and "+" a blank;
// anything else, a malformed escape included, stays as it is.
std::string PercentDecode(std::string_view s);

// Appends the "&"-separated key=value pairs of text to out, each key and value decoded. A pair
// with a malformed escape or a semicolon is left out; the result is false when one was.
bool ParseQuery(std::string_view text, Query& out);

// The first value of key, or nullptr.
const std::string* QueryValue(const Query& query, std::string_view key);

struct RequestTarget {
  std::string path;  // decoded
  Query query;       // the pairs that decode; malformed ones are left out
};

// An origin-form target (it begins with "/") or "*"; false for anything else: another form, a
// control character, or a malformed escape in the path.
bool ParseRequestTarget(std::string_view target, RequestTarget& out);

}  // namespace sdk
