#include "device/json_body.h"

#include <algorithm>

#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"

namespace decoys {
namespace {

constexpr size_t kMaxDepth = 16;
constexpr size_t kMaxValues = 2048;

// Builds the tree from the reader's events; returning false stops the reader.
class Builder {
 public:
  bool Null() { return Add(JSONValue{}); }
  bool Bool(bool b) {
    JSONValue v;
    v.type = JSONValue::Type::kBool;
    v.boolean = b;
    return Add(std::move(v));
  }
  // With numbers read as text these are never called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Scalar(JSONValue::Type::kNumber, s, n); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Scalar(JSONValue::Type::kString, s, n); }
  bool StartObject() { return Open(JSONValue::Type::kObject); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string key(s, n);
    const auto& members = open_.back().value.members;
    if (std::any_of(members.begin(), members.end(), [&](const JSONMember& m) { return m.key == key; })) return false;
    open_.back().key = std::move(key);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(JSONValue::Type::kArray); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  std::optional<JSONValue>& Root() { return root_; }

 private:
  struct OpenValue {
    JSONValue value;
    std::string key;
  };

  bool Scalar(JSONValue::Type type, const char* s, rapidjson::SizeType n) {
    JSONValue v;
    v.type = type;
    v.text.assign(s, n);
    return Add(std::move(v));
  }
  bool Open(JSONValue::Type type) {
    if (open_.size() >= kMaxDepth || ++values_ > kMaxValues) return false;
    open_.push_back({});
    open_.back().value.type = type;
    return true;
  }
  bool Close() {
    JSONValue v = std::move(open_.back().value);
    open_.pop_back();
    return Attach(std::move(v));
  }
  bool Add(JSONValue v) { return ++values_ <= kMaxValues && Attach(std::move(v)); }
  bool Attach(JSONValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    OpenValue& parent = open_.back();
    if (parent.value.type == JSONValue::Type::kArray) {
      parent.value.items.push_back(std::move(v));
    } else {
      parent.value.members.push_back({std::move(parent.key), std::move(v)});
    }
    return true;
  }

  std::vector<OpenValue> open_;
  std::optional<JSONValue> root_;
  size_t values_ = 0;
};

}  // namespace

const JSONValue* JSONValue::Find(std::string_view key) const {
  for (const JSONMember& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const std::string* JSONValue::String(std::string_view key) const {
  const JSONValue* v = Find(key);
  return v && v->type == Type::kString ? &v->text : nullptr;
}

std::optional<JSONValue> ParseJSONBody(std::string_view body) {
  rapidjson::MemoryStream stream(body.data(), body.size());
  rapidjson::Reader reader;
  Builder builder;
  const auto ok = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, builder);
  if (ok.IsError() || !builder.Root() || builder.Root()->type != JSONValue::Type::kObject) return std::nullopt;
  return std::move(builder.Root());
}

void WriteJSON(sdk::json::Writer& w, const JSONValue& v) {
  switch (v.type) {
    case JSONValue::Type::kNull: w.Null(); break;
    case JSONValue::Type::kBool: w.Bool(v.boolean); break;
    case JSONValue::Type::kNumber: w.Raw(v.text); break;
    case JSONValue::Type::kString: w.String(v.text); break;
    case JSONValue::Type::kArray:
      w.BeginArray();
      for (const JSONValue& item : v.items) WriteJSON(w, item);
      w.EndArray();
      break;
    case JSONValue::Type::kObject:
      w.BeginObject();
      for (const JSONMember& m : v.members) {
        w.Key(m.key);
        WriteJSON(w, m.value);
      }
      w.EndObject();
      break;
  }
}

std::string JSONText(const JSONValue& v) {
  sdk::json::Writer w;
  WriteJSON(w, v);
  return w.Take();
}

}  // namespace decoys
