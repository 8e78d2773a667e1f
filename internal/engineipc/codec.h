// The service's JSON forms of the engine records' value types (sdk/wire.h), so that base::json
// reads and writes the records of package sdk exactly as the engines do.
#pragma once

#include "base/json.h"
#include "sdk/wire.h"

static_assert(sdk::kOmitEmpty == base::json::kOmitEmpty, "one Fields list serves both codecs");

namespace base::json {

template <>
struct Codec<sdk::Bytes> {
  static Value Encode(const sdk::Bytes& b);
  static void Decode(const Value& v, sdk::Bytes& out, Decoder& d, const std::string& path);
};

// An empty text travels as null; any other text is one JSON value, written in compact form. A
// text that is not JSON is written as null rather than failing the whole record.
template <>
struct Codec<sdk::RawJSON> {
  static Value Encode(const sdk::RawJSON& raw);
  static void Decode(const Value& v, sdk::RawJSON& out, Decoder& d, const std::string& path);
};

template <>
struct Codec<sdk::StringMap> {
  static Value Encode(const sdk::StringMap& m);
  static void Decode(const Value& v, sdk::StringMap& out, Decoder& d, const std::string& path);
};

}  // namespace base::json
