#include "mongodb/wire.h"

#include <vector>

#include "mongodb/bson.h"
#include "sdk/crc32c.h"
#include "sdk/text.h"

namespace mongodb {
namespace {

constexpr size_t kMaxSections = 4;
constexpr size_t kMaxSequenceDocuments = 15;
constexpr size_t kMaxNamespace = 128;
constexpr size_t kMinMsg = 26;

using bson::AppendInt32;
using bson::ReadInt32;

struct Sequence {
  std::string id;
  std::vector<std::string> docs;
};

std::string ParseMsg(std::string_view msg, Request& r) {
  if (msg.size() < kMinMsg) return "short OP_MSG";
  const uint32_t flags = static_cast<uint32_t>(ReadInt32(msg, 16));
  if (flags & 0xFFFC) return "unknown required OP_MSG flags";
  r.more_to_come = flags & 2;
  std::string_view body = msg.substr(20);
  if (flags & 1) {
    if (body.size() < 4 + 1) return "short OP_MSG";
    const uint32_t want = static_cast<uint32_t>(ReadInt32(msg, msg.size() - 4));
    if (sdk::CRC32C(msg.substr(0, msg.size() - 4)) != want) return "invalid OP_MSG checksum";
    body.remove_suffix(4);
  }
  std::string command;
  std::vector<Sequence> sequences;
  size_t sections = 0;
  while (!body.empty()) {
    if (++sections > kMaxSections) return "section limit";
    const uint8_t kind = static_cast<uint8_t>(body[0]);
    body.remove_prefix(1);
    if (kind == 0) {
      const size_t n = bson::Validate(body);
      if (n == 0) return "invalid BSON document";
      if (!command.empty()) return "duplicate command body";
      command = std::string(body.substr(0, n));
      body.remove_prefix(n);
    } else if (kind == 1) {
      if (body.size() < 4) return "invalid document sequence";
      const int32_t size = ReadInt32(body, 0);
      if (size < 5 || static_cast<size_t>(size) > body.size()) return "invalid document sequence";
      std::string_view seq = body.substr(4, static_cast<size_t>(size) - 4);
      body.remove_prefix(static_cast<size_t>(size));
      const size_t nul = seq.find('\0');
      if (nul == std::string_view::npos) return "invalid document sequence";
      Sequence s{std::string(seq.substr(0, nul)), {}};
      seq.remove_prefix(nul + 1);
      if (s.id != "documents" && s.id != "updates" && s.id != "deletes") return "unsupported document sequence";
      for (const Sequence& other : sequences) {
        if (other.id == s.id) return "duplicate document sequence";
      }
      while (!seq.empty()) {
        const size_t n = bson::Validate(seq);
        if (n == 0) return "invalid BSON document";
        if (s.docs.size() == kMaxSequenceDocuments) return "document sequence limit";
        s.docs.emplace_back(seq.substr(0, n));
        seq.remove_prefix(n);
      }
      if (s.docs.empty()) return "empty document sequence";
      sequences.push_back(std::move(s));
    } else {
      return "unsupported section kind";
    }
  }
  if (command.empty()) return "missing command";
  if (sequences.empty()) {
    r.command = std::move(command);
    return "";
  }
  bson::Builder merged;
  for (const bson::Element& e : bson::Elements(command)) {
    for (const Sequence& s : sequences) {
      if (e.name == s.id) return "ambiguous document sequence";
    }
    merged.Raw(e);
  }
  for (const Sequence& s : sequences) merged.Array(s.id, s.docs);
  r.command = merged.Finish();
  return "";
}

std::string ParseQuery(std::string_view msg, Request& r) {
  std::string_view rest = msg.substr(kHeaderSize);
  if (rest.size() < 4) return "short OP_QUERY";
  rest.remove_prefix(4);  // flags
  const size_t nul = rest.find('\0');
  if (nul == std::string_view::npos || nul > kMaxNamespace) return "invalid OP_QUERY namespace";
  rest.remove_prefix(nul + 1);
  if (rest.size() < 8) return "short OP_QUERY";
  rest.remove_prefix(8);  // numberToSkip, numberToReturn
  const size_t n = bson::Validate(rest);
  if (n == 0) return "invalid BSON document";
  std::string_view query = rest.substr(0, n);
  // Drivers may wrap the command in $query together with read preferences.
  bson::Element wrapped;
  if (bson::Find(query, "$query", wrapped) && wrapped.type == bson::type::kDocument) query = wrapped.Document();
  const std::vector<bson::Element> elements = bson::Elements(query);
  const std::string name = elements.empty() ? "" : sdk::ToLower(elements[0].name);
  if (name != "hello" && name != "ismaster") return "legacy opcodes only support hello";
  r.command = std::string(query);
  return "";
}

}  // namespace

Header ReadHeader(std::string_view d) { return {ReadInt32(d, 0), ReadInt32(d, 4), ReadInt32(d, 8), ReadInt32(d, 12)}; }

std::string ParseMessage(std::string_view msg, Request& r) {
  r.header = ReadHeader(msg);
  if (r.header.opcode == kOpMsg) return ParseMsg(msg, r);
  if (r.header.opcode == kOpQuery) return ParseQuery(msg, r);
  return "opcode " + std::to_string(r.header.opcode) + " is not supported; compression is not advertised";
}

std::string EncodeReply(const Request& r, int32_t request_id, std::string_view document) {
  std::string body;
  int32_t opcode = kOpMsg;
  if (r.header.opcode == kOpQuery) {
    opcode = kOpReply;
    AppendInt32(body, 0);                   // responseFlags
    body.append(8, '\0');                // cursorID
    AppendInt32(body, 0);                   // startingFrom
    AppendInt32(body, 1);                   // numberReturned
  } else {
    AppendInt32(body, 0);  // flagBits
    body += '\0';       // body section
  }
  body += document;
  std::string out;
  AppendInt32(out, static_cast<int32_t>(kHeaderSize + body.size()));
  AppendInt32(out, request_id);
  AppendInt32(out, r.header.request_id);
  AppendInt32(out, opcode);
  return out + body;
}

}  // namespace mongodb
