#include "mongodb/database.h"

#include "mongodb/bson.h"

namespace mongodb {

bool ValidCollectionName(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  for (char c : name) {
    if (c == '\0' || c == '/' || c == '\\' || c == '\r' || c == '\n' || c == '$') return false;
  }
  return true;
}

bool ValidDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (c == '\0' || c == '/' || c == '\\' || c == '.' || c == ' ' || c == '"' || c == '$' || c == '\r' || c == '\n') {
      return false;
    }
  }
  return true;
}

size_t StoredBytes(const Collections& c) {
  size_t n = 0;
  for (const auto& [ns, docs] : c) {
    for (const sdk::Bytes& d : docs) n += d.size();
  }
  return n;
}

std::string CheckEquality(std::string_view filter, const char* message) {
  for (const bson::Element& e : bson::Elements(filter)) {
    if (e.name.starts_with("$") || e.name.find('.') != std::string_view::npos) return message;
    if (e.type == bson::type::kDocument) {
      const std::vector<bson::Element> inner = bson::Elements(e.Document());
      if (!inner.empty() && inner[0].name.starts_with("$")) return message;
    }
  }
  return "";
}

bool Matches(std::string_view doc, std::string_view filter) {
  for (const bson::Element& want : bson::Elements(filter)) {
    bson::Element have;
    if (!bson::Find(doc, want.name, have) || !(have == want)) return false;
  }
  return true;
}

bool NamesJavaScript(std::string_view filter) {
  for (const bson::Element& e : bson::Elements(filter)) {
    if (e.name == "$where" || e.name == "$function") return true;
    if ((e.type == bson::type::kDocument || e.type == bson::type::kArray) && NamesJavaScript(e.Document())) return true;
  }
  return false;
}

}  // namespace mongodb
