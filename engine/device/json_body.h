// Request bodies read as JSON the way the web APIs take them: small, shallow objects whose
// numbers keep the text they were written with, so that what an attacker submits is stored and
// echoed as it came.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/json.h"

namespace decoys {

struct JSONMember;

struct JSONValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  std::string text;  // kString: the decoded text; kNumber: the number as written
  bool boolean = false;
  std::vector<JSONValue> items;                            // kArray
  std::vector<JSONMember> members;  // kObject, in order

  // The member of an object, or nullptr.
  const JSONValue* Find(std::string_view key) const;
  // The text of a string member, or nullptr when it is absent or not a string.
  const std::string* String(std::string_view key) const;
};

struct JSONMember {
  std::string key;
  JSONValue value;
};

// The body when it is one JSON object at most 16 levels deep, of at most 2,048 values in all,
// without a repeated key in any object.
std::optional<JSONValue> ParseJSONBody(std::string_view body);

// Writes a value as compact JSON; numbers as they were written.
void WriteJSON(sdk::json::Writer& w, const JSONValue& v);
std::string JSONText(const JSONValue& v);

// A JSON object whose members fill writes.
template <class F>
std::string JSONObject(F&& fill) {
  sdk::json::Writer w;
  w.BeginObject();
  fill(w);
  w.EndObject();
  return w.Take();
}

}  // namespace decoys
