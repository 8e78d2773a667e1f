// A YAML reader for small configuration documents: block and flow collections, plain, quoted and
// block scalars, comments and document markers. It gives the node tree as written, with the
// style of each scalar, its tag and anchor, and aliases as nodes of their own (not resolved), so
// that a caller can refuse what it does not want. Errors read "yaml: line N: ...".
//
// Refused with a message: directives (%YAML, %TAG), complex keys ("? "), flow collections or
// aliases as mapping keys, "key: value" pairs inside flow sequences, named tag handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/expected.h"

namespace yamlreader {

enum class Kind { kScalar, kSequence, kMapping, kAlias };

enum class Style {
  kPlain,
  kSingleQuoted,
  kDoubleQuoted,
  kLiteral,  // |
  kFolded,   // >
  kBlock,    // a collection written with indentation
  kFlow,     // a collection written with [] or {}
};

struct Node {
  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  int line = 0;    // 1-based
  int column = 0;  // 1-based
  // As written ("!!str", "!local", "!<tag:example.com,2024:x>"); the verbatim form of a standard
  // tag, "!<tag:yaml.org,2002:str>", reads as "!!str". Empty when the node has none.
  std::string tag;
  std::string anchor;  // empty when the node has none
  std::string value;   // a scalar's text; an alias's anchor name
  // A sequence's items; a mapping's keys and values, alternating, in document order.
  std::vector<Node> children;

  size_t MappingSize() const { return children.size() / 2; }
  const Node& Key(size_t i) const { return children[2 * i]; }
  const Node& Value(size_t i) const { return children[2 * i + 1]; }
  // The value of the first key whose text is key, or null.
  const Node* Find(std::string_view key) const;
};

struct Document {
  Node root;  // a plain empty scalar (null) when the document holds nothing
  // Whether anything other than comments follows the first document (a "---" and another).
  bool more = false;
};

struct Limits {
  size_t max_bytes = 1 << 20;
  // Collections inside collections. The reader recurses once per level at about 1 KiB of stack
  // each in the engines, whose whole stack is 64 KiB.
  int max_depth = 16;
  size_t max_nodes = 100000;
};

// Reads the first document of text; what follows it only sets Document::more.
sdk::expected<Document, std::string> Read(std::string_view text, const Limits& limits = {});

// The type a node stands for under the YAML 1.2 core schema: its tag when it has a standard
// one, else "!!map", "!!seq", or for a scalar "!!null", "!!bool", "!!int", "!!float" or "!!str"
// by its text (quoted and block scalars are always "!!str"). Aliases resolve to "".
std::string_view ResolvedTag(const Node& node);

// Helpers for strict decoding into records. Each failure names the node's line.
std::string ErrorAt(const Node& node, std::string_view message);
// The scalar's text; null reads as "". Collections and aliases are refused.
sdk::expected<std::string, std::string> AsString(const Node& node);
// An integer scalar (decimal, 0o octal or 0x hexadecimal, as the core schema says); null reads as 0.
sdk::expected<int64_t, std::string> AsInt(const Node& node);
// true/false (also True, TRUE, ...), and yes/no/on/off for a plain scalar; null reads as false.
sdk::expected<bool, std::string> AsBool(const Node& node);
// Refuses a mapping key that is not among keys; what names the record in the message.
sdk::expected<void, std::string> CheckKeys(const Node& mapping, std::initializer_list<std::string_view> keys,
                                           std::string_view what);
// Whether a node is null: an empty or "~"/"null" plain scalar, or one tagged "!!null".
bool IsNull(const Node& node);

}  // namespace yamlreader
