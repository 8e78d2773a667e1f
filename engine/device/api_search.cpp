// The search cluster's API: node and cluster information, indexes and documents the attacker
// writes, reads and deletes, a search over them (all documents or one term), bulk changes, and
// scripts, which are refused and rated by what they reach for.
#include <algorithm>

#include "device/api_handlers.h"
#include "device/api_servers.h"
#include "device/helpers.h"
#include "device/shell_patterns.h"
#include "sdk/identity.h"
#include "sdk/text.h"
#include "sdk/url.h"

namespace decoys {
namespace {

using Writer = sdk::json::Writer;
using Type = JSONValue::Type;

constexpr std::string_view kIndexKey = "index/";
constexpr std::string_view kDocKey = "doc/";
constexpr size_t kMaxWindow = 24;
constexpr size_t kMaxBulkLines = 32;
constexpr std::string_view kShards = R"({"total":1,"successful":1,"skipped":0,"failed":0})";

std::string IndexKey(std::string_view index) { return std::string(kIndexKey) + std::string(index); }
std::string DocPrefix(std::string_view index) { return std::string(kDocKey) + std::string(index) + "/"; }

bool IsIndexName(std::string_view name) { return IsObjectName(name) && !name.starts_with("_"); }

// An expression that names several indexes at once: "_all", or a comma-separated list of names
// and patterns in which "*" stands for any run of characters.
bool IsMultiIndex(std::string_view expression) {
  return expression == "_all" || expression.find_first_of("*,") != std::string_view::npos;
}

// Greedy matching with a return to the last "*": linear in the two lengths for each "*".
bool MatchesPattern(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool NamedBy(std::string_view expression, std::string_view index) {
  for (;;) {
    const size_t comma = expression.find(',');
    const std::string_view part = expression.substr(0, comma);
    if (part == "_all" || MatchesPattern(part, index)) return true;
    if (comma == std::string_view::npos) return false;
    expression.remove_prefix(comma + 1);
  }
}

// The text of a script member wherever it sits in a request body; nothing when there is none.
std::optional<std::string> FindScript(const JSONValue& v) {
  for (const JSONMember& m : v.members) {
    if (m.key == "script") return m.value.type == Type::kString ? m.value.text : JSONText(m.value);
    if (std::optional<std::string> inner = FindScript(m.value)) return inner;
  }
  for (const JSONValue& item : v.items) {
    if (std::optional<std::string> inner = FindScript(item)) return inner;
  }
  return std::nullopt;
}

// The lines of a body, without their line ends; false when the body does not end with one.
bool BodyLines(std::string_view body, std::vector<std::string_view>& lines) {
  if (body.empty() || !body.ends_with('\n')) return false;
  while (!body.empty()) {
    const size_t end = body.find('\n');
    lines.push_back(body.substr(0, end));
    body.remove_prefix(end + 1);
  }
  return true;
}

// One document operation's outcome: a result for the reply, or a failure.
struct DocOutcome {
  int status = 200;
  std::string error;   // the failure's message; empty on success
  std::string result;  // "created", "updated", "deleted", "not_found"
  std::string index, id;
  uint64_t version = 0, seq_no = 0;
};

void WriteOutcome(Writer& w, const DocOutcome& o, bool with_status) {
  w.BeginObject();
  w.Key("_index");
  w.String(o.index);
  w.Key("_id");
  w.String(o.id);
  if (!o.error.empty()) {
    w.Key("status");
    w.Int(o.status);
    w.Key("error");
    w.BeginObject();
    w.Key("type");
    w.String(o.error);
    w.EndObject();
    w.EndObject();
    return;
  }
  if (o.version > 0) {
    w.Key("_version");
    w.Uint(o.version);
  }
  w.Key("result");
  w.String(o.result);
  w.Key("_shards");
  w.Raw(R"({"total":1,"successful":1,"failed":0})");
  if (o.version > 0) {
    w.Key("_seq_no");
    w.Uint(o.seq_no);
    w.Key("_primary_term");
    w.Int(1);
  }
  if (with_status) {
    w.Key("status");
    w.Int(o.status);
  }
  w.EndObject();
}

// A search: every document, or those whose field holds the value.
struct Query {
  std::string field;  // empty: every document
  std::string value;
  size_t size = 10, from = 0;
};

// The value at a dotted path of a document.
const JSONValue* Field(const JSONValue& doc, std::string_view path) {
  const JSONValue* v = &doc;
  while (v) {
    const size_t dot = path.find('.');
    v = v->Find(path.substr(0, dot));
    if (dot == std::string_view::npos) return v;
    path.remove_prefix(dot + 1);
  }
  return nullptr;
}

bool IsScalar(const JSONValue& v) {
  return v.type == Type::kString || v.type == Type::kNumber || v.type == Type::kBool;
}

bool Matches(const Query& q, const JSONValue& source) {
  if (q.field.empty()) return true;
  const JSONValue* v = Field(source, q.field);
  if (!v) return false;
  if (v->type == Type::kArray) {
    return std::any_of(v->items.begin(), v->items.end(),
                       [&](const JSONValue& item) { return IsScalar(item) && ScalarText(&item) == q.value; });
  }
  return IsScalar(*v) && ScalarText(v) == q.value;
}

bool ReadWindow(const JSONValue* v, size_t& out, std::string& error) {
  if (!v) return true;
  if (v->type != Type::kNumber || v->text.empty() ||
      !std::all_of(v->text.begin(), v->text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    error = "Invalid search query";
    return false;
  }
  if (v->text.size() > 3 || LeadingNumber(v->text) > kMaxWindow) {
    error = "Result window exceeds limit";
    return false;
  }
  out = LeadingNumber(v->text);
  return true;
}

// The query of a search or count body; the failure's message in error.
std::optional<Query> ParseQuery(std::string_view body, std::string& error) {
  Query q;
  if (sdk::TrimSpace(body).empty()) return q;
  const std::optional<JSONValue> doc = ParseJSONBody(body);
  if (!doc) {
    error = "Invalid search query";
    return std::nullopt;
  }
  if (!ReadWindow(doc->Find("size"), q.size, error) || !ReadWindow(doc->Find("from"), q.from, error))
    return std::nullopt;
  const JSONValue* query = doc->Find("query");
  if (!query) return q;
  if (query->type != Type::kObject || query->members.empty()) {
    error = "Unsupported search query";
    return std::nullopt;
  }
  const JSONMember& kind = query->members[0];
  const bool term = kind.key == "term";
  if (query->members.size() != 1 || (kind.key != "match_all" && !term) ||
      (term && (kind.value.type != Type::kObject || kind.value.members.size() != 1))) {
    error = "Only match_all or one term is supported";
    return std::nullopt;
  }
  if (kind.value.type != Type::kObject) {
    error = "Unsupported search query";
    return std::nullopt;
  }
  if (!term) return q;
  const JSONMember& field = kind.value.members[0];
  const JSONValue* value = field.value.type == Type::kObject ? field.value.Find("value") : &field.value;
  if (!value || !IsScalar(*value)) {
    error = "Unsupported search query";
    return std::nullopt;
  }
  q.field = field.key;
  q.value = ScalarText(value);
  return q;
}

class SearchAPI {
 public:
  SearchAPI(const ApiRequest& request, ApiState& state) : request_(request), state_(state) {}

  ApiReply Route() {
    const std::string& method = request_.Method();
    const std::vector<std::string_view> parts = PathParts(request_.Path());
    if (parts.empty()) return method == "GET" || method == "HEAD" ? Info() : NotAllowed();
    const std::string_view first = parts[0];
    if (parts.size() == 1 && method == "DELETE" && IsMultiIndex(first)) return DeleteIndexes(first);
    if (first.starts_with("_")) {
      if (parts.size() == 2 && first == "_cluster" && parts[1] == "health") return Health();
      if (parts.size() == 2 && first == "_cat" && parts[1] == "indices") return CatIndices();
      if (parts.size() == 1 && first == "_aliases") return Aliases();
      if (parts.size() == 1) return IndexOperation("", first);
      return Unsupported();
    }
    const std::string index(first);
    if (!IsIndexName(index)) return Unsupported();
    if (parts.size() == 1) {
      if (method == "PUT") return CreateIndex(index);
      if (method == "GET" || method == "HEAD") return ReadIndex(index);
      if (method == "DELETE") return DeleteIndex(index);
      return NotAllowed();
    }
    const std::string_view op = parts[1];
    if (parts.size() == 2) return IndexOperation(index, op);
    if (parts.size() != 3 || (op != "_doc" && op != "_create" && op != "_update")) return Unsupported();
    const std::string id(parts[2]);
    if (!IsObjectName(id)) return Unsupported();
    if (op == "_doc" && (method == "GET" || method == "HEAD")) return ReadDocument(index, id);
    if (op == "_doc" && method == "DELETE") {
      const DocOutcome o = DeleteDocument(index, id);
      return o.error.empty() ? OutcomeReply(o).Raise("risk.disruption", "Deleted a simulated search document")
                             : Failure(o);
    }
    if ((op == "_update" && method != "POST") || (method != "PUT" && method != "POST")) return NotAllowed();
    const std::optional<JSONValue> source = ParseJSONBody(request_.Body());
    if (!source) return ApiReply::Message(400, "Invalid document");
    return WriteReply(Write(op.substr(1), index, id, *source));
  }

 private:
  ApiReply NotAllowed() { return ApiReply::Message(405, "Method not allowed"); }
  ApiReply Unsupported() { return ApiReply::Message(404, "Unsupported Elasticsearch operation"); }
  ApiReply NoIndex() { return ApiReply::Message(404, "index_not_found_exception"); }
  ApiReply Failure(const DocOutcome& o) { return ApiReply::Message(o.status, o.error); }

  ApiReply OutcomeReply(const DocOutcome& o) {
    Writer w;
    WriteOutcome(w, o, false);
    return ApiReply::JSON(o.status, w.Take());
  }

  ApiReply WriteReply(const DocOutcome& o) {
    if (!o.error.empty()) return Failure(o);
    return OutcomeReply(o).Raise("access.interaction", "Wrote a simulated search document");
  }

  // The operations below an index, or of the whole cluster when index is empty.
  ApiReply IndexOperation(const std::string& index, std::string_view op) {
    const std::string& method = request_.Method();
    if (!index.empty() && (op == "_search" || op == "_count" || op == "_refresh") && !state_.Get(IndexKey(index))) {
      return NoIndex();
    }
    if (op == "_search" || op == "_count") return Search(index, op == "_count");
    if (op == "_refresh") {
      return ApiReply::JSON(200, R"({"_shards":{"total":1,"successful":1,"failed":0}})")
          .Raise("access.interaction", "Requested a search index refresh");
    }
    if (op == "_bulk") return method == "POST" || method == "PUT" ? Bulk(index) : NotAllowed();
    if (op == "_reindex") {
      return ApiReply::Message(501, "Reindexing unavailable")
          .Raise("access.interaction", "Submitted a search reindex request");
    }
    if (op == "_delete_by_query") {
      return ApiReply::Message(501, "Delete by query is unavailable")
          .Raise("risk.disruption", "Attempted to delete documents using a query");
    }
    if (op == "_doc" && method == "POST" && !index.empty()) {
      const std::optional<JSONValue> source = ParseJSONBody(request_.Body());
      if (!source) return ApiReply::Message(400, "Invalid document");
      return WriteReply(Write("doc", index, "", *source));
    }
    return Unsupported();
  }

  std::vector<std::string> Indexes() const {
    std::vector<std::string> out;
    for (const std::string& key : state_.Keys(kIndexKey)) out.push_back(key.substr(kIndexKey.size()));
    return out;
  }

  // Written in the server's own layout, pretty-printed with " : " between names and values, as
  // the tools that recognise the server expect it.
  ApiReply Info() {
    std::string body = "{\n  \"name\" : ";
    sdk::json::AppendString(body, PersonaValue(request_.in, "hostname", "search-node"));
    body += ",\n  \"cluster_name\" : \"elasticsearch\",\n  \"cluster_uuid\" : ";
    sdk::json::AppendString(body, sdk::Identity(request_.in, "cluster").substr(0, 22));
    body +=
        ",\n"
        "  \"version\" : {\n"
        "    \"number\" : \"8.13.4\",\n"
        "    \"build_flavor\" : \"default\",\n"
        "    \"build_type\" : \"tar\",\n"
        "    \"build_hash\" : \"da95df118650b55a500dcc181889ac35c6d8da7c\",\n"
        "    \"build_date\" : \"2024-05-06T22:04:45.107454559Z\",\n"
        "    \"build_snapshot\" : false,\n"
        "    \"lucene_version\" : \"9.10.0\",\n"
        "    \"minimum_wire_compatibility_version\" : \"7.17.0\",\n"
        "    \"minimum_index_compatibility_version\" : \"7.0.0\"\n"
        "  },\n"
        "  \"tagline\" : \"You Know, for Search\"\n"
        "}\n";
    return ApiReply::JSON(200, std::move(body)).Raise("service.probe", "Identified the Elasticsearch service");
  }

  ApiReply Health() {
    const size_t shards = Indexes().size();
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("cluster_name");
      w.String("elasticsearch");
      w.Key("status");
      w.String("green");
      w.Key("timed_out");
      w.Bool(false);
      w.Key("number_of_nodes");
      w.Int(1);
      w.Key("number_of_data_nodes");
      w.Int(1);
      w.Key("active_primary_shards");
      w.Uint(shards);
      w.Key("active_shards");
      w.Uint(shards);
      for (const char* zero : {"relocating_shards", "initializing_shards", "unassigned_shards"}) {
        w.Key(zero);
        w.Int(0);
      }
      w.Key("active_shards_percent_as_number");
      w.Int(100);
    });
    return ApiReply::JSON(200, body).Raise("service.probe", "Checked Elasticsearch health");
  }

  ApiReply CatIndices() {
    const std::string* format = sdk::QueryValue(request_.web.target.query, "format");
    ApiReply reply;
    if (format && *format == "json") {
      Writer w;
      w.BeginArray();
      for (const std::string& index : Indexes()) {
        w.BeginObject();
        const auto text = [&](std::string_view key, std::string_view value) {
          w.Key(key);
          w.String(value);
        };
        text("health", "green");
        text("status", "open");
        text("index", index);
        text("uuid", SyntheticID("index", index).substr(0, 22));
        text("pri", "1");
        text("rep", "0");
        text("docs.count", std::to_string(state_.Keys(DocPrefix(index)).size()));
        text("store.size", "1kb");
        w.EndObject();
      }
      w.EndArray();
      reply = ApiReply::JSON(200, w.Take());
    } else {
      std::string lines;
      for (const std::string& index : Indexes()) {
        lines += sdk::Cat(
            {"green open ", index, " 1 0 ", std::to_string(state_.Keys(DocPrefix(index)).size()), " 0 1kb 1kb\n"});
      }
      reply = ApiReply::Text(200, std::move(lines), "text/plain; charset=UTF-8");
    }
    return reply.Raise("access.interaction", "Listed Elasticsearch indexes");
  }

  ApiReply Aliases() {
    const std::string body = JSONObject([&](Writer& w) {
      for (const std::string& index : Indexes()) {
        w.Key(index);
        w.Raw(R"({"aliases":{}})");
      }
    });
    return ApiReply::JSON(200, body).Raise("access.interaction", "Listed Elasticsearch indexes");
  }

  ApiReply CreateIndex(const std::string& index) {
    std::string mappings = "{}";
    if (!sdk::TrimSpace(request_.Body()).empty()) {
      const std::optional<JSONValue> body = ParseJSONBody(request_.Body());
      const JSONValue* m = body ? body->Find("mappings") : nullptr;
      const JSONValue* s = body ? body->Find("settings") : nullptr;
      if (!body || (m && m->type != Type::kObject) || (s && s->type != Type::kObject)) {
        return ApiReply::Message(400, "Invalid index settings");
      }
      if (m) mappings = JSONText(*m);
    }
    if (state_.Get(IndexKey(index))) return ApiReply::Message(400, "resource_already_exists_exception");
    if (!state_.Put(IndexKey(index), R"({"mappings":)" + mappings + "}"))
      return ApiReply::Message(507, "Index quota exceeded");
    return ApiReply::JSON(200, JSONObject([&](Writer& w) {
                            w.Key("acknowledged");
                            w.Bool(true);
                            w.Key("shards_acknowledged");
                            w.Bool(true);
                            w.Key("index");
                            w.String(index);
                          }))
        .Raise("access.interaction", "Created a simulated search index");
  }

  ApiReply ReadIndex(const std::string& index) {
    const std::optional<JSONValue> stored = StoredObject(state_, IndexKey(index));
    if (!stored) return NoIndex();
    const JSONValue* mappings = stored->Find("mappings");
    const JSONValue* properties = mappings ? mappings->Find("properties") : nullptr;
    const std::string body = JSONObject([&](Writer& w) {
      w.Key(index);
      w.BeginObject();
      w.Key("aliases");
      w.Raw("{}");
      w.Key("mappings");
      w.BeginObject();
      w.Key("properties");
      if (properties) {
        WriteJSON(w, *properties);
      } else {
        w.Raw("{}");
      }
      w.EndObject();
      w.Key("settings");
      w.Raw(R"({"index":{"number_of_shards":"1","number_of_replicas":"0"}})");
      w.EndObject();
    });
    return ApiReply::JSON(200, body).Raise("access.interaction", "Read search index settings");
  }

  void RemoveIndex(const std::string& index) {
    state_.Remove(IndexKey(index));
    for (const std::string& key : state_.Keys(DocPrefix(index))) state_.Remove(key);
  }

  ApiReply IndexesDeleted() {
    return ApiReply::JSON(200, R"({"acknowledged":true})")
        .Raise("risk.disruption", "Deleted a simulated search index and its documents");
  }

  ApiReply DeleteIndex(const std::string& index) {
    if (!state_.Get(IndexKey(index))) return NoIndex();
    RemoveIndex(index);
    return IndexesDeleted();
  }

  // Every stored index the expression names; acknowledged even when it names none, as a
  // wildcard that matches nothing is.
  ApiReply DeleteIndexes(std::string_view expression) {
    for (const std::string& index : Indexes()) {
      if (NamedBy(expression, index)) RemoveIndex(index);
    }
    return IndexesDeleted();
  }

  ApiReply ReadDocument(const std::string& index, const std::string& id) {
    if (!state_.Get(IndexKey(index))) return NoIndex();
    const std::optional<JSONValue> stored = StoredObject(state_, DocPrefix(index) + id);
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("_index");
      w.String(index);
      w.Key("_id");
      w.String(id);
      if (stored) {
        for (const char* member : {"_version", "_seq_no"}) {
          w.Key(member);
          w.Raw(ScalarText(stored->Find(member)));
        }
        w.Key("_primary_term");
        w.Int(1);
      }
      w.Key("found");
      w.Bool(stored.has_value());
      if (stored) {
        w.Key("_source");
        WriteJSON(w, *stored->Find("_source"));
      }
    });
    return ApiReply::JSON(stored ? 200 : 404, body).Raise("access.interaction", "Read a search document");
  }

  DocOutcome DeleteDocument(const std::string& index, const std::string& id) {
    DocOutcome o{.index = index, .id = id};
    if (!state_.Get(IndexKey(index))) {
      o.status = 404;
      o.error = "index_not_found_exception";
      return o;
    }
    const std::string key = DocPrefix(index) + id;
    const bool stored = state_.Get(key);
    state_.Remove(key);
    o.status = stored ? 200 : 404;
    o.result = stored ? "deleted" : "not_found";
    return o;
  }

  // A document write: "doc" stores or replaces, "create" only stores a new one, "update" merges
  // the members of the body's `doc` into a stored one. An empty id is chosen here.
  DocOutcome Write(std::string_view op, const std::string& index, std::string id, const JSONValue& body) {
    DocOutcome o{.index = index};
    const auto fail = [&](int status, std::string_view error) {
      o.status = status;
      o.error = error;
      return o;
    };
    if (!state_.Get(IndexKey(index)) && !state_.Put(IndexKey(index), R"({"mappings":{}})")) {
      return fail(507, "Document quota exceeded");
    }
    if (id.empty()) id = SyntheticID("doc", index + "/" + std::to_string(state_.seq + 1)).substr(0, 20);
    o.id = id;
    const std::string key = DocPrefix(index) + id;
    const std::optional<JSONValue> stored = StoredObject(state_, key);
    JSONValue source = body;
    if (op == "create" && stored) return fail(409, "version_conflict_engine_exception");
    if (op == "update") {
      if (!stored) return fail(404, "document_missing_exception");
      const JSONValue* doc = body.Find("doc");
      if (!doc || doc->type != Type::kObject) return fail(400, "Invalid document");
      source = *stored->Find("_source");
      for (const JSONMember& m : doc->members) {
        auto it = std::find_if(source.members.begin(), source.members.end(),
                               [&](const JSONMember& s) { return s.key == m.key; });
        if (it == source.members.end()) {
          source.members.push_back(m);
        } else {
          it->value = m.value;
        }
      }
    }
    o.version = stored ? LeadingNumber(ScalarText(stored->Find("_version"))) + 1 : 1;
    o.seq_no = ++state_.seq;
    const std::string record = JSONObject([&](Writer& w) {
      w.Key("_version");
      w.Uint(o.version);
      w.Key("_seq_no");
      w.Uint(o.seq_no);
      w.Key("_source");
      WriteJSON(w, source);
    });
    if (!state_.Put(key, record)) return fail(507, "Document quota exceeded");
    o.status = stored ? 200 : 201;
    o.result = stored ? "updated" : "created";
    return o;
  }

  ApiReply Search(const std::string& index, bool count) {
    std::string error;
    const std::optional<Query> q = ParseQuery(request_.Body(), error);
    if (!q) return ApiReply::Message(400, error);
    std::vector<std::pair<std::string, JSONValue>> hits;  // index and source
    std::vector<std::string> ids;
    for (const std::string& name : index.empty() ? Indexes() : std::vector<std::string>{index}) {
      const std::string prefix = DocPrefix(name);
      for (const std::string& key : state_.Keys(prefix)) {
        std::optional<JSONValue> stored = StoredObject(state_, key);
        const JSONValue* source = stored ? stored->Find("_source") : nullptr;
        if (!source || !Matches(*q, *source)) continue;
        hits.emplace_back(name, *source);
        ids.push_back(key.substr(prefix.size()));
      }
    }
    if (count) {
      return ApiReply::JSON(200,
                            sdk::Cat({R"({"count":)", std::to_string(hits.size()), R"(,"_shards":)", kShards, "}"}))
          .Raise("access.interaction", "Counted search documents");
    }
    const std::string body = JSONObject([&](Writer& w) {
      w.Key("took");
      w.Int(1);
      w.Key("timed_out");
      w.Bool(false);
      w.Key("_shards");
      w.Raw(kShards);
      w.Key("hits");
      w.BeginObject();
      w.Key("total");
      w.Raw(R"({"value":)" + std::to_string(hits.size()) + R"(,"relation":"eq"})");
      w.Key("max_score");
      w.Int(1);
      w.Key("hits");
      w.BeginArray();
      for (size_t i = q->from; i < hits.size() && i < q->from + q->size; ++i) {
        w.BeginObject();
        w.Key("_index");
        w.String(hits[i].first);
        w.Key("_id");
        w.String(ids[i]);
        w.Key("_score");
        w.Int(1);
        w.Key("_source");
        WriteJSON(w, hits[i].second);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    });
    return ApiReply::JSON(200, body).Raise("access.interaction", "Searched stored documents");
  }

  ApiReply Bulk(const std::string& path_index) {
    std::vector<std::string_view> lines;
    if (!BodyLines(request_.Body(), lines) || lines.size() > kMaxBulkLines) {
      return ApiReply::Message(400, "Bulk requests require at most 32 newline-terminated lines");
    }
    bool errors = false, deleted = false;
    Writer items;
    items.BeginArray();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (sdk::TrimSpace(lines[i]).empty()) continue;
      const std::optional<JSONValue> action = ParseJSONBody(lines[i]);
      if (!action || action->members.size() != 1 || action->members[0].value.type != Type::kObject) {
        return ApiReply::Message(400, "Invalid bulk action");
      }
      const std::string& op = action->members[0].key;
      if (op != "index" && op != "create" && op != "update" && op != "delete") {
        return ApiReply::Message(400, "Unsupported bulk action");
      }
      const JSONValue& meta = action->members[0].value;
      const std::string index = meta.Find("_index") ? ScalarText(meta.Find("_index")) : path_index;
      const std::string id = ScalarText(meta.Find("_id"));
      if (!IsIndexName(index) || (!id.empty() && !IsObjectName(id)) ||
          (id.empty() && (op == "update" || op == "delete"))) {
        return ApiReply::Message(400, "Invalid bulk action");
      }
      DocOutcome o;
      if (op == "delete") {
        o = DeleteDocument(index, id);
        deleted = deleted || o.result == "deleted";
      } else {
        const std::optional<JSONValue> doc = i + 1 < lines.size() ? ParseJSONBody(lines[++i]) : std::nullopt;
        if (!doc) return ApiReply::Message(400, "Missing bulk document");
        o = Write(op == "index" ? "doc" : op, index, id, *doc);
      }
      errors = errors || !o.error.empty() || o.status == 404;
      items.BeginObject();
      items.Key(op);
      WriteOutcome(items, o, true);
      items.EndObject();
    }
    items.EndArray();
    const std::string body =
        sdk::Cat({R"({"took":1,"errors":)", errors ? "true" : "false", R"(,"items":)", items.str(), "}"});
    return ApiReply::JSON(200, body).Raise(deleted ? "risk.disruption" : "access.interaction",
                                           "Submitted bulk changes to search documents");
  }

  const ApiRequest& request_;
  ApiState& state_;
};

// Any script in the body (in any line of a bulk body) is refused.
std::optional<ApiReply> RefuseScript(const ApiRequest& request) {
  std::vector<std::string_view> lines = {request.Body()};
  if (request.Path().ends_with("/_bulk")) BodyLines(request.Body(), lines);
  for (std::string_view line : lines) {
    const std::optional<JSONValue> body = ParseJSONBody(line);
    const std::optional<std::string> script = body ? FindScript(*body) : std::nullopt;
    if (!script) continue;
    ApiReply reply = ApiReply::Message(400, "Scripts are unavailable");
    if (IsScriptExecution(*script)) {
      return reply.Raise("risk.exploit", "Submitted process-execution indicators in a search script");
    }
    return reply.Raise("access.interaction", "Submitted an unsupported search script");
  }
  return std::nullopt;
}

ApiReply Answer(const ApiRequest& request, ApiState& state) {
  if (std::optional<ApiReply> refused = RequireConfiguredBasic(request, "security")) return std::move(*refused);
  if (std::optional<ApiReply> refused = RefuseScript(request)) return std::move(*refused);
  return SearchAPI(request, state).Route();
}

}  // namespace

ApiReply SearchClusterAPI(const ApiRequest& request, ApiState& state) {
  ApiReply reply = Answer(request, state);
  reply.headers["X-Elastic-Product"] = "Elasticsearch";
  return reply;
}

}  // namespace decoys
