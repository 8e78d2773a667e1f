// The session's simulated database: collections of BSON documents in insertion order, bounded
// in count and size, with the equality matching that the supported commands use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/wire.h"

namespace mongodb {

inline constexpr size_t kMaxCollections = 8;
inline constexpr size_t kMaxStoredBytes = 16384;
inline constexpr size_t kMaxBatch = 16;

// Namespace ("database.collection") to its documents.
using Collections = std::map<std::string, std::vector<sdk::Bytes>>;

bool ValidCollectionName(std::string_view name);
bool ValidDatabaseName(std::string_view name);

// The bytes of every stored document together.
size_t StoredBytes(const Collections& c);

// Why filter cannot be used as a top-level equality filter ("" when it can): operators and
// dotted paths are refused with the given message.
std::string CheckEquality(std::string_view filter, const char* message);
// True when doc holds every element of the equality filter.
bool Matches(std::string_view doc, std::string_view filter);
// True when the filter names $where or $function at any depth.
bool NamesJavaScript(std::string_view filter);

}  // namespace mongodb
