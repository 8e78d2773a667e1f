#include "mongodb/commands.h"

#include <algorithm>
#include <set>

#include "mongodb/bson.h"
#include "sdk/clock.h"
#include "sdk/encoding.h"
#include "sdk/text.h"
#include "sdk/system.h"

namespace mongodb {
namespace {

constexpr size_t kMaxEvidence = 32768;
constexpr size_t kMaxRendered = 16000;
constexpr size_t kMaxPipeline = 8;

using bson::Builder;
using bson::Element;

struct Context {
  const sdk::Input& in;
  Session& st;
  std::string_view command;
  std::string name;  // the command name in lower case
  std::string db;
  std::string collection;
  std::string Namespace() const { return db + "." + collection; }
};

// What a command did: its reply (without "ok" when it failed), its error message, an event
// that replaces the command's own, and the conversation text of sign-in evidence.
struct Outcome {
  std::string reply;
  std::string error;
  const char* detection = nullptr;
  const char* summary = nullptr;
  std::string sasl;
};

Outcome Ok(Builder b) { return {b.Double("ok", 1).Finish(), "", nullptr, nullptr, ""}; }
Outcome Err(std::string message) { return {"", std::move(message), nullptr, nullptr, ""}; }

int32_t ErrorCode(std::string_view m) {
  if (m == "Unauthorized" || m == "Shutdown unavailable") return 13;
  if (m == "Authentication failed" || m == "Invalid authentication conversation" ||
      m == "Unsupported authentication mechanism" || m == "Invalid client first message" || m == "Invalid client identity" ||
      m == "Unsupported channel binding" || m == "Configured SCRAM password must use printable ASCII") {
    return 18;
  }
  if (m == "Collection quota exceeded" || m == "Document quota exceeded") return 8000;
  if (m == "Collection already exists") return 48;
  if (m == "Invalid collection name" || m == "Invalid database name") return 73;
  if (m == "Server-side code execution unavailable" || m.starts_with("Unsupported command: ")) return 59;
  if (m == "Immutable _id") return 66;
  if (m == "Duplicate key") return 11000;
  return 2;
}

bool Observing(const sdk::Input& in) { return in.persona.Get("authentication") != "configured"; }

std::string Payload(const Element& e) {
  if (e.type == bson::type::kBinary) return std::string(e.Binary());
  if (e.type == bson::type::kString) return std::string(e.String());
  return "";
}

// --- sign-in ---------------------------------------------------------------------------------

// Printable ASCII: a password the SCRAM name preparation leaves as it is.
bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7E; });
}

Outcome SaslStart(Context& c) {
  Outcome o;
  Element mechanism, payload;
  if (!bson::Find(c.command, "mechanism", mechanism) || mechanism.type != bson::type::kString ||
      mechanism.String() != "SCRAM-SHA-256") {
    o.error = "Unsupported authentication mechanism";
    return o;
  }
  Scram s;
  if (!bson::Find(c.command, "payload", payload)) {
    o.error = "Invalid client first message";
    return o;
  }
  o.error = ScramStart(Payload(payload), s);
  o.sasl = " username=" + sdk::Quote(s.User);
  if (!o.error.empty()) return o;
  const std::string_view password = c.in.persona.Get("password");
  if (!Observing(c.in) && s.User == c.in.persona.Get("username") && Printable(password)) ScramPrepare(s, password);
  c.st.SCRAM = s;
  o.reply = Builder().Int32("conversationId", 1).Bool("done", false).Binary("payload", s.ServerFirst).Double("ok", 1).Finish();
  return o;
}

Outcome SaslContinue(Context& c) {
  Outcome o;
  Element id, payload;
  int64_t conversation = 0;
  if (!c.st.SCRAM || !bson::Find(c.command, "conversationId", id) || !id.Integer(conversation) || conversation != 1) {
    o.error = "Invalid authentication conversation";
    o.sasl = " username=\"\" auth_response=\"\"";
    return o;
  }
  const Scram s = *c.st.SCRAM;
  c.st.SCRAM.reset();
  ClientFinal f;
  const bool readable = bson::Find(c.command, "payload", payload) && ReadClientFinal(Payload(payload), s, f);
  o.sasl = " username=" + sdk::Quote(s.User) + " auth_response=" + sdk::Quote(sdk::Base64Encode(f.proof));
  o.error = "Authentication failed";
  if (!readable || Observing(c.in) || s.User != c.in.persona.Get("username")) return o;
  const std::string_view password = c.in.persona.Get("password");
  if (!Printable(password)) {
    o.error = "Configured SCRAM password must use printable ASCII";
    return o;
  }
  const std::string server_signature = ScramVerify(s, f, password);
  if (server_signature.empty()) return o;
  c.st.Auth = true;
  o.error.clear();
  o.reply = Builder()
                .Int32("conversationId", 1)
                .Bool("done", true)
                .Binary("payload", "v=" + sdk::Base64Encode(server_signature))
                .Double("ok", 1)
                .Finish();
  return o;
}

// --- handshake and information -----------------------------------------------------------------

// The connection's number: the same for every handshake of the session (drivers repeat the
// handshake to monitor the server), higher for a later session.
Outcome Hello(Context& c) {
  if (c.st.ConnectionID == 0) c.st.ConnectionID = sdk::ConnectionNumber(c.in);
  return Ok(Builder()
                .Bool("isWritablePrimary", true)
                .Bool("ismaster", true)
                .Bool("helloOk", true)
                .Int32("maxBsonObjectSize", 8192)
                .Int32("maxMessageSizeBytes", 32768)
                .Int32("maxWriteBatchSize", 16)
                .Int32("minWireVersion", 0)
                .Int32("maxWireVersion", 17)
                .Int32("connectionId", static_cast<int32_t>(c.st.ConnectionID))
                .Bool("readOnly", false)
                .Array("compression", {})
                .Strings("saslSupportedMechs", {"SCRAM-SHA-256"}));
}

Outcome BuildInfo(Context&) {
  return Ok(Builder()
                .String("version", "6.0.18")
                .String("gitVersion", "977ba0e6364c3c8b05c405957fd4a7639e603cbe")
                .Int32("bits", 64)
                .Int32("maxBsonObjectSize", 8192));
}

Outcome ConnectionStatus(Context&) {
  const std::string info = Builder().Array("authenticatedUsers", {}).Array("authenticatedUserRoles", {}).Finish();
  return Ok(Builder().Document("authInfo", info));
}

// --- collections -------------------------------------------------------------------------------

// The collection of the command, created when create is set; "" or the error.
std::string Collection(Context& c, bool create, std::vector<sdk::Bytes>** out) {
  if (!ValidCollectionName(c.collection)) return "Invalid collection name";
  auto it = c.st.Collections.find(c.Namespace());
  if (it == c.st.Collections.end()) {
    if (!create) {
      *out = nullptr;
      return "";
    }
    if (c.st.Collections.size() >= kMaxCollections) return "Collection quota exceeded";
    it = c.st.Collections.emplace(c.Namespace(), std::vector<sdk::Bytes>{}).first;
  }
  *out = &it->second;
  return "";
}

Outcome Create(Context& c) {
  if (!ValidCollectionName(c.collection)) return Err("Invalid collection name");
  if (c.st.Collections.count(c.Namespace())) return Err("Collection already exists");
  std::vector<sdk::Bytes>* docs;
  if (std::string err = Collection(c, true, &docs); !err.empty()) return Err(err);
  return Ok(Builder());
}

Outcome Drop(Context& c) {
  c.st.Collections.erase(c.Namespace());
  return Ok(Builder().String("ns", c.Namespace()).Int32("nIndexesWas", 1));
}

Outcome DropDatabase(Context& c) {
  for (auto it = c.st.Collections.begin(); it != c.st.Collections.end();) {
    it = it->first.starts_with(c.db + ".") ? c.st.Collections.erase(it) : std::next(it);
  }
  return Ok(Builder().String("dropped", c.db));
}

// The documents of an array field of the command: 1 to 16 of them, else false.
bool Batch(const Context& c, const char* field, std::vector<std::string_view>& out) {
  Element e;
  if (!bson::Find(c.command, field, e) || e.type != bson::type::kArray) return false;
  for (const Element& item : bson::Elements(e.Document())) {
    if (item.type != bson::type::kDocument) return false;
    out.push_back(item.Document());
  }
  return !out.empty() && out.size() <= kMaxBatch;
}

Outcome Insert(Context& c) {
  Element field;
  if (!bson::Find(c.command, "documents", field) || field.type != bson::type::kArray) return Err("Invalid document batch");
  std::vector<std::string> docs;
  for (const Element& item : bson::Elements(field.Document())) {
    if (item.type != bson::type::kDocument) return Err("Invalid document");
    Element id;
    if (bson::Find(item.Document(), "_id", id)) {
      docs.emplace_back(item.Document());
      continue;
    }
    // A new ObjectId of 12 random bytes goes first, ahead of the document's own elements.
    const std::string object_id = sdk::RandomBytes(12);
    Builder with_id;
    with_id.Raw(Element{bson::type::kObjectId, "_id", object_id});
    for (const Element& e : bson::Elements(item.Document())) with_id.Raw(e);
    docs.push_back(with_id.Finish());
  }
  if (docs.empty() || docs.size() > kMaxBatch) return Err("Invalid document batch");
  std::vector<sdk::Bytes>* stored;
  if (std::string err = Collection(c, true, &stored); !err.empty()) return Err(err);
  size_t added = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    Element id;
    bson::Find(docs[i], "_id", id);
    const auto same_id = [&](std::string_view other) {
      Element other_id;
      return bson::Find(other, "_id", other_id) && other_id == id;
    };
    if (std::any_of(stored->begin(), stored->end(), same_id) || std::any_of(docs.begin(), docs.begin() + i, same_id)) {
      return Err("Duplicate key");
    }
    added += docs[i].size();
  }
  if (StoredBytes(c.st.Collections) + added > kMaxStoredBytes) return Err("Document quota exceeded");
  for (std::string& d : docs) stored->emplace_back(std::move(d));
  return Ok(Builder().Int32("n", static_cast<int32_t>(docs.size())));
}

Outcome Update(Context& c) {
  std::vector<std::string_view> statements;
  if (!Batch(c, "updates", statements)) return Err("Invalid update batch");
  constexpr const char* kOnly = "Only equality and $set without upsert are supported";
  struct Change {
    std::string_view filter;
    std::vector<Element> set;
    bool multi;
  };
  std::vector<Change> changes;
  for (std::string_view s : statements) {
    Element q, u, upsert, multi;
    if (!bson::Find(s, "q", q) || q.type != bson::type::kDocument || !bson::Find(s, "u", u) ||
        u.type != bson::type::kDocument || (bson::Find(s, "upsert", upsert) && upsert.Truthy())) {
      return Err(kOnly);
    }
    if (std::string err = CheckEquality(q.Document(), kOnly); !err.empty()) return Err(err);
    const std::vector<Element> ops = bson::Elements(u.Document());
    if (ops.size() != 1 || ops[0].name != "$set" || ops[0].type != bson::type::kDocument) return Err(kOnly);
    Change ch{q.Document(), bson::Elements(ops[0].Document()), bson::Find(s, "multi", multi) && multi.Truthy()};
    for (const Element& e : ch.set) {
      if (e.name.find('.') != std::string_view::npos || e.name.starts_with("$") || e.name.empty()) {
        return Err("Only top-level fields are supported");
      }
      if (e.name == "_id") return Err("Immutable _id");
    }
    changes.push_back(std::move(ch));
  }
  std::vector<sdk::Bytes>* docs;
  if (std::string err = Collection(c, false, &docs); !err.empty()) return Err(err);
  Collections updated = c.st.Collections;
  std::vector<sdk::Bytes>* target = docs ? &updated[c.Namespace()] : nullptr;
  int32_t matched = 0, modified = 0;
  for (const Change& ch : changes) {
    if (!target) break;
    for (sdk::Bytes& doc : *target) {
      if (!Matches(doc, ch.filter)) continue;
      ++matched;
      Builder b;
      std::set<std::string_view> replaced;
      for (const Element& e : bson::Elements(doc)) {
        auto it = std::find_if(ch.set.begin(), ch.set.end(), [&](const Element& s) { return s.name == e.name; });
        b.Raw(it == ch.set.end() ? e : *it);
        if (it != ch.set.end()) replaced.insert(it->name);
      }
      for (const Element& s : ch.set) {
        if (!replaced.count(s.name)) b.Raw(s);
      }
      std::string next = b.Finish();
      if (next != doc) ++modified;
      doc = std::move(next);
      if (!ch.multi) break;
    }
  }
  if (StoredBytes(updated) > kMaxStoredBytes) return Err("Document quota exceeded");
  c.st.Collections = std::move(updated);
  return Ok(Builder().Int32("n", matched).Int32("nModified", modified));
}

Outcome Delete(Context& c) {
  std::vector<std::string_view> statements;
  if (!Batch(c, "deletes", statements)) return Err("Invalid delete batch");
  for (std::string_view s : statements) {
    Element q, limit;
    int64_t n = 0;
    if (!bson::Find(s, "q", q) || q.type != bson::type::kDocument ||
        !CheckEquality(q.Document(), "Only equality filters are supported").empty()) {
      return Err("Only equality filters are supported");
    }
    if (!bson::Find(s, "limit", limit) || !limit.Integer(n) || (n != 0 && n != 1)) return Err("Invalid delete limit");
  }
  std::vector<sdk::Bytes>* docs;
  if (std::string err = Collection(c, false, &docs); !err.empty()) return Err(err);
  int32_t removed = 0;
  for (std::string_view s : statements) {
    if (!docs) break;
    Element q, limit;
    int64_t n = 0;
    bson::Find(s, "q", q);
    bson::Find(s, "limit", limit);
    limit.Integer(n);
    for (auto it = docs->begin(); it != docs->end();) {
      if (!Matches(*it, q.Document())) {
        ++it;
        continue;
      }
      it = docs->erase(it);
      ++removed;
      if (n == 1) break;
    }
  }
  return Ok(Builder().Int32("n", removed));
}

std::string Cursor(const std::string& ns, const std::vector<std::string>& batch) {
  return Builder().Array("firstBatch", batch).Int64("id", 0).String("ns", ns).Finish();
}

// The documents of the collection that match filter, at most limit of them (0: all).
std::vector<std::string> Select(Context& c, std::string_view filter, int64_t limit) {
  std::vector<std::string> out;
  auto it = c.st.Collections.find(c.Namespace());
  if (it == c.st.Collections.end()) return out;
  for (const sdk::Bytes& d : it->second) {
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    if (Matches(d, filter)) out.push_back(d);
  }
  return out;
}

const std::string kEmptyDocument = Builder().Finish();

// The filter field of the command as a document; an absent one matches everything.
bool Filter(const Context& c, const char* field, std::string_view& out) {
  Element f;
  if (!bson::Find(c.command, field, f)) {
    out = kEmptyDocument;
    return true;
  }
  out = f.Document();
  return f.type == bson::type::kDocument;
}

Outcome Find(Context& c) {
  if (!ValidCollectionName(c.collection)) return Err("Invalid collection name");
  std::string_view filter;
  if (!Filter(c, "filter", filter)) return Err("Filter must be a document");
  if (NamesJavaScript(filter)) {
    Outcome o = Err("JavaScript queries unavailable");
    o.detection = "risk.execution";
    o.summary = "Submitted JavaScript in a MongoDB query";
    return o;
  }
  if (std::string err = CheckEquality(filter, "Only equality filters are supported"); !err.empty()) return Err(err);
  Element limit;
  int64_t n = 0;
  if (bson::Find(c.command, "limit", limit) && (!limit.Integer(n) || n < 0 || n > static_cast<int64_t>(kMaxBatch))) {
    return Err("Invalid limit");
  }
  return Ok(Builder().Document("cursor", Cursor(c.Namespace(), Select(c, filter, n))));
}

Outcome Count(Context& c) {
  if (!ValidCollectionName(c.collection)) return Err("Invalid collection name");
  std::string_view filter;
  if (!Filter(c, "query", filter)) return Err("Query must be a document");
  if (std::string err = CheckEquality(filter, "Only equality filters are supported"); !err.empty()) return Err(err);
  return Ok(Builder().Int32("n", static_cast<int32_t>(Select(c, filter, 0).size())));
}

Outcome Aggregate(Context& c) {
  if (!ValidCollectionName(c.collection)) return Err("Invalid collection name");
  Element pipeline;
  if (!bson::Find(c.command, "pipeline", pipeline) || pipeline.type != bson::type::kArray) {
    return Err("Pipeline must be an array");
  }
  const std::vector<Element> stages = bson::Elements(pipeline.Document());
  if (stages.size() > kMaxPipeline) return Err("Pipeline limit exceeded");
  std::vector<std::string> docs = Select(c, kEmptyDocument, 0);
  for (const Element& stage : stages) {
    if (stage.type != bson::type::kDocument) return Err("Invalid pipeline stage");
    const std::vector<Element> op = bson::Elements(stage.Document());
    if (op.size() != 1) return Err("Invalid pipeline stage");
    int64_t n = 0;
    if (op[0].name == "$match") {
      if (op[0].type != bson::type::kDocument) return Err("Match must be a document");
      if (!CheckEquality(op[0].Document(), "x").empty()) return Err("Only equality matching is supported");
      std::erase_if(docs, [&](const std::string& d) { return !Matches(d, op[0].Document()); });
    } else if (op[0].name == "$limit") {
      if (!op[0].Integer(n) || n < 1 || n > 16) return Err("Invalid limit");
      if (docs.size() > static_cast<size_t>(n)) docs.resize(static_cast<size_t>(n));
    } else if (op[0].name == "$skip") {
      if (!op[0].Integer(n) || n < 0 || n > 16) return Err("Invalid skip");
      docs.erase(docs.begin(), docs.begin() + std::min(docs.size(), static_cast<size_t>(n)));
    } else if (op[0].name == "$group") {
      const std::vector<Element> group =
          op[0].type == bson::type::kDocument ? bson::Elements(op[0].Document()) : std::vector<Element>{};
      Element sum;
      int64_t one = 0;
      if (group.size() != 2 || group[0].name != "_id" || group[1].type != bson::type::kDocument ||
          !bson::Find(group[1].Document(), "$sum", sum) || bson::Elements(group[1].Document()).size() != 1 ||
          !sum.Integer(one) || one != 1) {
        return Err("Only document counts are supported");
      }
      const size_t count = docs.size();
      docs.clear();
      if (count > 0) docs.push_back(Builder().Raw(group[0]).Int32(group[1].name, static_cast<int32_t>(count)).Finish());
    } else {
      return Err("Unsupported pipeline stage");
    }
  }
  return Ok(Builder().Document("cursor", Cursor(c.Namespace(), docs)));
}

Outcome ListDatabases(Context& c) {
  std::set<std::string> names = {"admin", "config", "local"};
  for (const auto& [ns, docs] : c.st.Collections) names.insert(ns.substr(0, ns.find('.')));
  std::vector<std::string> list;
  for (const std::string& name : names) {
    const bool empty = std::none_of(c.st.Collections.begin(), c.st.Collections.end(),
                                    [&](const auto& entry) { return entry.first.starts_with(name + "."); });
    list.push_back(Builder().String("name", name).Int64("sizeOnDisk", 0).Bool("empty", empty).Finish());
  }
  return Ok(Builder().Array("databases", list).Int64("totalSize", 0));
}

Outcome ListCollections(Context& c) {
  std::vector<std::string> list;
  for (const auto& [ns, docs] : c.st.Collections) {
    if (!ns.starts_with(c.db + ".")) continue;
    list.push_back(
        Builder().String("name", ns.substr(c.db.size() + 1)).String("type", "collection").Document("options", kEmptyDocument).Finish());
  }
  return Ok(Builder().Document("cursor", Cursor(c.db + ".$cmd.listCollections", list)));
}

Outcome Acknowledge(Context&) { return Ok(Builder()); }
Outcome NoCode(Context&) { return Err("Server-side code execution unavailable"); }
Outcome NoShutdown(Context&) { return Err("Shutdown unavailable"); }

struct Command {
  const char* name;  // lower case
  Outcome (*run)(Context& c);
  const char* detection;
  const char* summary;
  // The command's own event also for failures (sign-in, code execution, shutdown).
  bool always;
};

constexpr Command kCommands[] = {
    {"hello", Hello, "service.probe", "Identified the MongoDB service", false},
    {"ismaster", Hello, "service.probe", "Identified the MongoDB service", false},
    {"ping", Acknowledge, "service.probe", "Checked the MongoDB service", false},
    {"buildinfo", BuildInfo, "service.probe", "Read the MongoDB version", false},
    {"saslstart", SaslStart, "access.authentication", "Attempted to sign in to MongoDB", true},
    {"saslcontinue", SaslContinue, "access.authentication", "Attempted to sign in to MongoDB", true},
    {"create", Create, "access.interaction", "Created a simulated MongoDB collection", false},
    {"drop", Drop, "risk.disruption", "Deleted a simulated MongoDB collection", false},
    {"dropdatabase", DropDatabase, "risk.disruption", "Deleted a simulated MongoDB database", false},
    {"insert", Insert, "access.interaction", "Wrote simulated MongoDB documents", false},
    {"update", Update, "access.interaction", "Updated simulated MongoDB documents", false},
    {"delete", Delete, "risk.disruption", "Deleted simulated MongoDB documents", false},
    {"find", Find, "access.interaction", "Read MongoDB documents", false},
    {"count", Count, "access.interaction", "Read MongoDB documents", false},
    {"aggregate", Aggregate, "access.interaction", "Counted MongoDB documents", false},
    {"listdatabases", ListDatabases, "access.interaction", "Listed MongoDB databases", false},
    {"listcollections", ListCollections, "access.interaction", "Listed MongoDB collections", false},
    {"connectionstatus", ConnectionStatus, "access.interaction", "Requested a MongoDB operation", false},
    {"getlasterror", Acknowledge, "access.interaction", "Requested a MongoDB operation", false},
    {"endsessions", Acknowledge, "access.interaction", "Requested a MongoDB operation", false},
    {"killcursors", Acknowledge, "access.interaction", "Requested a MongoDB operation", false},
    {"eval", NoCode, "risk.execution", "Requested server-side MongoDB code execution", true},
    {"$eval", NoCode, "risk.execution", "Requested server-side MongoDB code execution", true},
    {"mapreduce", NoCode, "risk.execution", "Requested server-side MongoDB code execution", true},
    {"shutdown", NoShutdown, "risk.disruption", "Requested MongoDB shutdown", true},
};

bool AlwaysServed(std::string_view name) {
  return name == "hello" || name == "ismaster" || name == "saslstart" || name == "saslcontinue";
}

}  // namespace

CommandResult Execute(const sdk::Input& in, Session& st, std::string_view command) {
  const std::vector<Element> elements = bson::Elements(command);
  Context c{in, st, command, sdk::ToLower(elements[0].name), "test", ""};
  Element db;
  if (bson::Find(command, "$db", db) && db.type == bson::type::kString) c.db = std::string(db.String());
  if (elements[0].type == bson::type::kString) c.collection = std::string(elements[0].String());

  const Command* cmd = nullptr;
  for (const Command& k : kCommands) {
    if (c.name == k.name) cmd = &k;
  }
  Outcome o;
  const char* detection = "access.interaction";
  const char* summary = "Requested a MongoDB operation";
  if (!Observing(in) && !st.Auth && !AlwaysServed(c.name)) {
    o = Err("Unauthorized");
    detection = "access.authentication";
    summary = "Attempted database access without signing in";
  } else if (!ValidDatabaseName(c.db)) {
    o = Err("Invalid database name");
  } else if (!cmd) {
    o = Err("Unsupported command: " + std::string(elements[0].name));
  } else {
    o = cmd->run(c);
    if (o.error.empty() || cmd->always) {
      detection = cmd->detection;
      summary = cmd->summary;
    }
  }
  if (o.detection) {
    detection = o.detection;
    summary = o.summary;
  }
  if (!o.error.empty()) {
    o.reply = Builder().Double("ok", 0).Int32("code", ErrorCode(o.error)).String("errmsg", o.error).Finish();
  }

  std::string evidence;
  if (c.name == "saslstart" || c.name == "saslcontinue") {
    evidence = "command=" + std::string(elements[0].name) + " mechanism=SCRAM-SHA-256" + o.sasl;
  } else {
    evidence = "command=" + std::string(elements[0].name) + " database=" + sdk::Quote(c.db) + " collection=" +
               sdk::Quote(c.collection) + "\n" + bson::Render(command, kMaxRendered);
  }
  constexpr std::string_view kTruncated = " [truncated]";
  if (evidence.size() > kMaxEvidence) evidence = evidence.substr(0, kMaxEvidence - kTruncated.size()) + std::string(kTruncated);
  return {o.reply, sdk::NewEvent(detection, "database", summary, sdk::ToValidUTF8(evidence))};
}

}  // namespace mongodb
