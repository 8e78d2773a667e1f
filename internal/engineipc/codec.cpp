#include "engineipc/codec.h"

#include "base/strings.h"
#include "sdk/encoding.h"

namespace base::json {

Value Codec<sdk::Bytes>::Encode(const sdk::Bytes& b) { return Value(sdk::Base64Encode(b)); }

void Codec<sdk::Bytes>::Decode(const Value& v, sdk::Bytes& out, Decoder& d, const std::string& path) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_string()) return d.Mismatch(v, path, "base64 bytes");
  if (!sdk::Base64Decode(v.get_ref<const std::string&>(), out)) d.Fail(fmt::format("{}: illegal base64 data", Quote(path)));
}

Value Codec<sdk::RawJSON>::Encode(const sdk::RawJSON& raw) {
  if (raw.empty()) return Value(nullptr);
  auto v = Parse(raw);
  return v ? std::move(*v) : Value(nullptr);
}

void Codec<sdk::RawJSON>::Decode(const Value& v, sdk::RawJSON& out, Decoder&, const std::string&) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  out = Write(v);
}

Value Codec<sdk::StringMap>::Encode(const sdk::StringMap& m) {
  if (m.empty()) return Value(nullptr);
  Value obj = Value::object();
  for (const auto& [k, e] : m) obj[k] = e;
  return obj;
}

void Codec<sdk::StringMap>::Decode(const Value& v, sdk::StringMap& out, Decoder& d, const std::string& path) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_object()) return d.Mismatch(v, path, "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) {
      return d.Mismatch(it.value(), path.empty() ? it.key() : path + "." + it.key(), "string");
    }
    out[it.key()] = it.value().get<std::string>();
  }
}

}  // namespace base::json
