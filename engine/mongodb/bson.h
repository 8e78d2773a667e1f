// BSON documents: a validating reader over the encoded bytes, a builder, and the text form that
// evidence shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mongodb::bson {

namespace type {
inline constexpr uint8_t kDouble = 0x01;
inline constexpr uint8_t kString = 0x02;
inline constexpr uint8_t kDocument = 0x03;
inline constexpr uint8_t kArray = 0x04;
inline constexpr uint8_t kBinary = 0x05;
inline constexpr uint8_t kObjectId = 0x07;
inline constexpr uint8_t kBool = 0x08;
inline constexpr uint8_t kNull = 0x0A;
inline constexpr uint8_t kInt32 = 0x10;
inline constexpr uint8_t kInt64 = 0x12;
}  // namespace type

// Little-endian integers as BSON and the wire protocol write them.
int32_t ReadInt32(std::string_view d, size_t at);
void AppendInt32(std::string& out, int32_t v);

// Documents and arrays nested deeper than this are refused.
inline constexpr int kMaxDepth = 32;

struct Element {
  uint8_t type = 0;
  std::string_view name;
  std::string_view value;  // the value's encoded bytes

  std::string_view String() const;    // kString: the text without its length and NUL
  std::string_view Document() const;  // kDocument and kArray: the nested document's bytes
  std::string_view Binary() const;    // kBinary: the bytes without length and subtype
  // int32, int64 and integral doubles; false for anything else.
  bool Integer(int64_t& out) const;
  bool Truthy() const;  // bool true, or a non-zero number
  bool operator==(const Element& o) const;  // same value; numbers compare by value
};

// The length of the document at the front of data when it is well-formed (lengths, element
// types, NULs and nesting), else 0.
size_t Validate(std::string_view data);

// The elements of a validated document in order.
std::vector<Element> Elements(std::string_view doc);
// The first element of that name; false when there is none.
bool Find(std::string_view doc, std::string_view name, Element& out);

class Builder {
 public:
  Builder& Double(std::string_view name, double v);
  Builder& String(std::string_view name, std::string_view v);
  Builder& Int32(std::string_view name, int32_t v);
  Builder& Int64(std::string_view name, int64_t v);
  Builder& Bool(std::string_view name, bool v);
  Builder& Document(std::string_view name, std::string_view doc);
  Builder& Array(std::string_view name, const std::vector<std::string>& docs);
  Builder& Strings(std::string_view name, const std::vector<std::string_view>& texts);
  Builder& Binary(std::string_view name, std::string_view bytes);
  Builder& Raw(const Element& e);
  std::string Finish() const;

 private:
  Builder& Key(uint8_t type, std::string_view name);
  // An array of the elements of items, which are named by their index.
  Builder& Items(std::string_view name, const Builder& items);
  std::string body_;
};

// The evidence text of a document: name=value pairs separated by blanks, strings quoted, nested
// documents and arrays in braces; binary data as "[binary N bytes]", other types as
// "[BSON type N]", nesting past 8 levels as "[depth limit]", at most about max bytes.
std::string Render(std::string_view doc, size_t max);

}  // namespace mongodb::bson
