// The search cluster's API through the web front, connection by connection.
#include <gtest/gtest.h>

#include "base/json.h"
#include "device/testing/api_checks.h"

namespace decoys {
namespace {

using testing::Attacker;
using testing::Body;
using testing::HTTP;
using testing::JSONRequest;
using testing::Summary;
using testing::Visit;

TEST(SearchAPI, DescribesTheNodeAndTheClusterOfTheAttackersIndexes) {
  Attacker a("elasticsearch", {{"identity", "seed"}});
  const Visit root = a.Request(HTTP("GET", "/"));
  EXPECT_EQ(Body(root)["name"], "search-node");
  EXPECT_EQ(Body(root)["cluster_uuid"].get<std::string>().size(), 22u);
  EXPECT_EQ(Body(root)["version"]["number"], "8.13.4");
  EXPECT_EQ(Body(root)["tagline"], "You Know, for Search");
  EXPECT_EQ(root.response.headers.at("x-elastic-product"), "Elasticsearch");
  EXPECT_EQ(Summary(root), "service.probe Identified the Elasticsearch service");
  EXPECT_EQ(Body(a.Request(HTTP("GET", "/")))["cluster_uuid"], Body(root)["cluster_uuid"]) << "stable per installation";
  // The server's own layout, which the tools that recognise it match.
  Attacker named("elasticsearch", {{"identity", "seed"}, {"hostname", "es \"node\""}});
  EXPECT_EQ(named.Request(HTTP("GET", "/")).response.body,
            "{\n"
            "  \"name\" : \"es \\\"node\\\"\",\n"
            "  \"cluster_name\" : \"elasticsearch\",\n"
            "  \"cluster_uuid\" : \"" + Body(root)["cluster_uuid"].get<std::string>() + "\",\n"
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
            "}\n");

  a.Request(HTTP("PUT", "/logs"));
  a.Request(
      JSONRequest("PUT", "/users",
                  R"({"settings":{"number_of_shards":1},"mappings":{"properties":{"email":{"type":"keyword"}}}})"));
  a.Request(JSONRequest("PUT", "/users/_doc/7", R"({"email":"a@example.com"})"));
  const Visit health = a.Request(HTTP("GET", "/_cluster/health"));
  EXPECT_EQ(Body(health)["active_shards"], 2);
  EXPECT_EQ(Body(health)["status"], "green");
  EXPECT_EQ(Summary(health), "service.probe Checked Elasticsearch health");
  EXPECT_EQ(a.Request(HTTP("GET", "/_cat/indices")).response.body,
            "green open logs 1 0 0 0 1kb 1kb\ngreen open users 1 0 1 0 1kb 1kb\n");
  const Visit cat = a.Request(HTTP("GET", "/_cat/indices?format=json"));
  EXPECT_EQ(Body(cat)[1]["docs.count"], "1");
  EXPECT_EQ(Summary(cat), "access.interaction Listed Elasticsearch indexes");
  EXPECT_EQ(a.Request(HTTP("GET", "/_aliases")).response.body, R"({"logs":{"aliases":{}},"users":{"aliases":{}}})");
  EXPECT_EQ(Body(a.Request(HTTP("GET", "/users")))["users"]["mappings"].dump(),
            R"({"properties":{"email":{"type":"keyword"}}})");

  Attacker other("elasticsearch");
  EXPECT_EQ(other.Request(HTTP("GET", "/_cat/indices")).response.body, "");
  EXPECT_EQ(other.Request(HTTP("GET", "/users")).response.body, R"({"message":"index_not_found_exception"})");
}

TEST(SearchAPI, DocumentsAreWrittenReadAndDeletedAcrossConnections) {
  Attacker a("elasticsearch");
  const Visit created = a.Request(HTTP("PUT", "/notes"));
  EXPECT_EQ(created.response.body, R"({"acknowledged":true,"shards_acknowledged":true,"index":"notes"})");
  EXPECT_EQ(Summary(created), "access.interaction Created a simulated search index");
  const struct {
    std::string method, target, body;
    int status;
    std::string reply;  // the reply body, or its beginning when it ends with "..."
    std::string summary;
  } steps[] = {
      {"PUT", "/notes", "", 400, R"({"message":"resource_already_exists_exception"})",
       "access.interaction Submitted an administrative request to the simulated device"},
      {"PUT", "/bad", "{", 400, R"({"message":"Invalid index settings"})", ""},
      {"PUT", "/notes/_doc/1", R"({"text":"hello","n":1})", 201,
       R"({"_index":"notes","_id":"1","_version":1,"result":"created","_shards":{"total":1,"successful":1,"failed":0},"_seq_no":1,"_primary_term":1})",
       "access.interaction Wrote a simulated search document"},
      {"POST", "/notes/_doc/1", R"({"text":"again"})", 200,
       R"({"_index":"notes","_id":"1","_version":2,"result":"updated",...)",
       "access.interaction Wrote a simulated search document"},
      {"PUT", "/notes/_create/1", R"({"text":"x"})", 409, R"({"message":"version_conflict_engine_exception"})", ""},
      {"POST", "/notes/_update/9", R"({"doc":{"a":1}})", 404, R"({"message":"document_missing_exception"})", ""},
      {"POST", "/notes/_update/1", R"({"doc":{"tag":"red"}})", 200,
       R"({"_index":"notes","_id":"1","_version":3,"result":"updated",...)", ""},
      {"GET", "/notes/_doc/1", "", 200,
       R"({"_index":"notes","_id":"1","_version":3,"_seq_no":3,"_primary_term":1,"found":true,"_source":{"text":"again","tag":"red"}})",
       "access.interaction Read a search document"},
      {"GET", "/notes/_doc/2", "", 404, R"({"_index":"notes","_id":"2","found":false})",
       "access.interaction Read a search document"},
      {"PUT", "/notes/_doc/2", "[1]", 400, R"({"message":"Invalid document"})", ""},
      {"DELETE", "/notes/_doc/1", "", 200,
       R"({"_index":"notes","_id":"1","result":"deleted","_shards":{"total":1,"successful":1,"failed":0}})",
       "risk.disruption Deleted a simulated search document"},
      {"DELETE", "/notes/_doc/1", "", 404, R"({"_index":"notes","_id":"1","result":"not_found",...)",
       "risk.disruption Deleted a simulated search document"},
      {"GET", "/gone/_doc/1", "", 404, R"({"message":"index_not_found_exception"})", ""},
      {"PUT", "/fresh/_doc/a", R"({"x":1})", 201, R"({"_index":"fresh","_id":"a","_version":1,"result":"created",...)",
       ""},
      {"DELETE", "/fresh", "", 200, R"({"acknowledged":true})",
       "risk.disruption Deleted a simulated search index and its documents"},
      {"GET", "/fresh/_doc/a", "", 404, R"({"message":"index_not_found_exception"})", ""},
      {"PATCH", "/notes", "", 405, R"({"message":"Method not allowed"})", ""},
      {"GET", "/_nodes", "", 404, R"({"message":"Unsupported Elasticsearch operation"})", ""},
  };
  for (const auto& step : steps) {
    const Visit v = a.Request(JSONRequest(step.method, step.target, step.body));
    const std::string what = step.method + " " + step.target + " " + step.body;
    EXPECT_EQ(v.response.status, step.status) << what;
    if (step.reply.ends_with("...")) {
      EXPECT_TRUE(v.response.body.starts_with(step.reply.substr(0, step.reply.size() - 4))) << what << "\n"
                                                                                            << v.response.body;
    } else {
      EXPECT_EQ(v.response.body, step.reply) << what;
    }
    if (!step.summary.empty()) EXPECT_EQ(Summary(v), step.summary) << what;
    EXPECT_EQ(v.response.headers.at("x-elastic-product"), "Elasticsearch") << what;
  }
  const Visit generated = a.Request(JSONRequest("POST", "/notes/_doc", R"({"text":"auto"})"));
  EXPECT_EQ(generated.response.status, 201);
  EXPECT_EQ(Body(generated)["_id"].get<std::string>().size(), 20u);
}

TEST(SearchAPI, DeletingManyIndexesRatesAsHighAsDeletingOne) {
  const struct {
    std::string target;
    std::string left;  // the indexes still listed afterwards
  } rows[] = {
      {"/logs", "logs-old,users"},  // the literal index "logs"
      {"/_all", ""},
      {"/*", ""},
      {"/logs*", "users"},
      {"/*-old", "logs,users"},
      {"/users,logs", "logs-old"},
      {"/missing*", "logs,logs-old,users"},
  };
  for (const auto& row : rows) {
    Attacker a("elasticsearch");
    for (const char* index : {"logs", "logs-old", "users"}) {
      a.Request(JSONRequest("PUT", std::string("/") + index + "/_doc/1", R"({"n":1})"));
    }
    const Visit v = a.Request(HTTP("DELETE", row.target));
    EXPECT_EQ(v.response.status, 200) << row.target;
    EXPECT_EQ(v.response.body, R"({"acknowledged":true})") << row.target;
    EXPECT_EQ(Summary(v), "risk.disruption Deleted a simulated search index and its documents") << row.target;
    std::string left;
    for (const auto& index : Body(a.Request(HTTP("GET", "/_cat/indices?format=json")))) {
      left += (left.empty() ? "" : ",") + index["index"].get<std::string>();
    }
    EXPECT_EQ(left, row.left) << row.target;
  }
}

TEST(SearchAPI, SearchesTakeEveryDocumentOrOneTermWithinTheWindow) {
  Attacker a("elasticsearch");
  for (int i = 1; i <= 5; ++i) {
    a.Request(JSONRequest("PUT", "/shop/_doc/" + std::to_string(i),
                          R"({"kind":")" + std::string(i % 2 ? "odd" : "even") + R"(","n":)" + std::to_string(i) +
                              R"(,"tags":["t)" + std::to_string(i) + R"("]})"));
  }
  const auto ids = [](const Visit& v) {
    const base::json::Value body = Body(v);
    std::string out;
    for (const auto& hit : body["hits"]["hits"]) out += hit["_id"].get<std::string>();
    return out + "/" + std::to_string(body["hits"]["total"]["value"].get<int>());
  };
  const struct {
    std::string target, body;
    std::string hits;  // ids shown and the total, or the refusal
  } rows[] = {
      {"/shop/_search", "", "12345/5"},
      {"/_search", R"({"query":{"match_all":{}}})", "12345/5"},
      {"/shop/_search", R"({"query":{"term":{"kind":"odd"}},"size":2})", "13/3"},
      {"/shop/_search", R"({"query":{"term":{"kind":{"value":"even"}}},"from":1})", "4/2"},
      {"/shop/_search", R"({"query":{"term":{"n":3}}})", "3/1"},
      {"/shop/_search", R"({"query":{"term":{"tags":"t5"}}})", "5/1"},
      {"/shop/_search", R"({"size":24,"from":24})", "/5"},
      {"/shop/_search", R"({"query":{"term":{"kind":"odd","n":1}}})", "Only match_all or one term is supported"},
      {"/shop/_search", R"({"query":{"match":{"kind":"odd"}}})", "Only match_all or one term is supported"},
      {"/shop/_search", R"({"query":{"match_all":{},"term":{"n":1}}})", "Only match_all or one term is supported"},
      {"/shop/_search", R"({"query":{"term":{"kind":["odd"]}}})", "Unsupported search query"},
      {"/shop/_search", R"({"query":"kind:odd"})", "Unsupported search query"},
      {"/shop/_search", R"({"size":25})", "Result window exceeds limit"},
      {"/shop/_search", R"({"from":1000000})", "Result window exceeds limit"},
      {"/shop/_search", R"({"size":-1})", "Invalid search query"},
      {"/shop/_search", "size=1", "Invalid search query"},
  };
  for (const auto& row : rows) {
    const Visit v = a.Request(JSONRequest("POST", row.target, row.body));
    if (v.response.status == 200) {
      EXPECT_EQ(ids(v), row.hits) << row.body;
      EXPECT_EQ(Summary(v), "access.interaction Searched stored documents");
    } else {
      EXPECT_EQ(v.response.status, 400) << row.body;
      EXPECT_EQ(v.response.body, R"({"message":")" + row.hits + R"("})") << row.body;
    }
  }
  const Visit count = a.Request(JSONRequest("GET", "/shop/_count", R"({"query":{"term":{"kind":"even"}}})"));
  EXPECT_EQ(count.response.body, R"({"count":2,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0}})");
  EXPECT_EQ(Summary(count), "access.interaction Counted search documents");
  EXPECT_EQ(a.Request(HTTP("POST", "/nope/_search")).response.body, R"({"message":"index_not_found_exception"})");
  EXPECT_EQ(Summary(a.Request(HTTP("POST", "/shop/_refresh"))), "access.interaction Requested a search index refresh");
}

TEST(SearchAPI, BulkBodiesApplyEachActionWithinTheirLineLimit) {
  Attacker a("elasticsearch");
  const std::string bulk = R"({"index":{"_index":"b","_id":"1"}})"
                           "\n"
                           R"({"v":1})"
                           "\n"
                           R"({"create":{"_index":"b","_id":"1"}})"
                           "\n"
                           R"({"v":2})"
                           "\n"
                           R"({"update":{"_id":"1"}})"
                           "\n"
                           R"({"doc":{"w":3}})"
                           "\n"
                           R"({"delete":{"_id":"1"}})"
                           "\n";
  const Visit v = a.Request(HTTP("POST", "/b/_bulk", "Content-Type: application/x-ndjson\r\n", bulk));
  EXPECT_EQ(v.response.status, 200);
  EXPECT_EQ(Body(v)["errors"], true);
  EXPECT_EQ(Body(v)["items"][0]["index"]["status"], 201);
  EXPECT_EQ(Body(v)["items"][1]["create"].dump(),
            R"({"_index":"b","_id":"1","status":409,"error":{"type":"version_conflict_engine_exception"}})");
  EXPECT_EQ(Body(v)["items"][2]["update"]["_version"], 2);
  EXPECT_EQ(Body(v)["items"][3]["delete"]["result"], "deleted");
  EXPECT_EQ(Summary(v), "risk.disruption Submitted bulk changes to search documents");
  EXPECT_EQ(a.Request(HTTP("GET", "/_cat/indices")).response.body, "green open b 1 0 0 0 1kb 1kb\n");

  const Visit writes = a.Request(HTTP("POST", "/_bulk", "",
                                      R"({"index":{"_index":"b"}})"
                                      "\n"
                                      R"({"v":1})"
                                      "\n"));
  EXPECT_EQ(Summary(writes), "access.interaction Submitted bulk changes to search documents");
  EXPECT_EQ(Body(writes)["errors"], false);

  const std::string before = a.simulation;
  std::string long_body;
  for (int i = 0; i < 33; ++i)
    long_body += R"({"delete":{"_index":"b","_id":"x"}})"
                 "\n";
  const struct {
    std::string body, message;
  } refused[] = {
      {long_body, "Bulk requests require at most 32 newline-terminated lines"},
      {R"({"delete":{"_index":"b","_id":"x"}})", "Bulk requests require at most 32 newline-terminated lines"},
      {R"({"index":{"_index":"b"}})"
       "\n"
       R"({"v":1})"
       "\n"
       R"({"upsert":{"_index":"b"}})"
       "\n",
       "Unsupported bulk action"},
      {R"(["index"])"
       "\n",
       "Invalid bulk action"},
      {R"({"delete":{"_index":"b"}})"
       "\n",
       "Invalid bulk action"},
      {R"({"index":{"_id":"1"}})"
       "\n"
       R"({"v":1})"
       "\n",
       "Invalid bulk action"},
      {R"({"index":{"_index":"b","_id":"1"}})"
       "\n",
       "Missing bulk document"},
  };
  for (const auto& row : refused) {
    const Visit r = a.Request(HTTP("POST", "/_bulk", "", row.body));
    EXPECT_EQ(r.response.status, 400) << row.body;
    EXPECT_EQ(r.response.body, R"({"message":")" + row.message + R"("})") << row.body;
    EXPECT_EQ(a.simulation, before) << "a refused bulk body changes nothing";
  }
}

TEST(SearchAPI, ScriptsAreRefusedAndRatedByWhatTheyReachFor) {
  Attacker a("elasticsearch");
  a.Request(JSONRequest("PUT", "/i/_doc/1", R"({"v":1})"));
  const struct {
    std::string target, body, summary;
  } rows[] = {
      {"/_search",
       R"J({"script_fields":{"x":{"script":"java.lang.Math.class.forName(\"java.lang.Runtime\").getRuntime().exec(\"id\")"}}})J",
       "risk.exploit Submitted process-execution indicators in a search script"},
      {"/i/_search", R"J({"query":{"script":{"script":{"source":"'id'.execute()"}}}})J",
       "risk.exploit Submitted process-execution indicators in a search script"},
      {"/i/_update/1", R"J({"script":{"source":"ctx._source.v += 1"}})J",
       "access.interaction Submitted an unsupported search script"},
      {"/_bulk",
       R"J({"update":{"_index":"i","_id":"1"}})J"
       "\n"
       R"J({"script":"new ProcessBuilder(\"sh\")"})J"
       "\n",
       "risk.exploit Submitted process-execution indicators in a search script"},
  };
  for (const auto& row : rows) {
    const Visit v = a.Request(JSONRequest("POST", row.target, row.body));
    EXPECT_EQ(v.response.status, 400) << row.body;
    EXPECT_EQ(v.response.body, R"({"message":"Scripts are unavailable"})");
    EXPECT_EQ(Summary(v), row.summary) << row.body;
  }
  const Visit reindex = a.Request(JSONRequest("POST", "/_reindex", R"({"source":{"index":"i"},"dest":{"index":"j"}})"));
  EXPECT_EQ(reindex.response.status, 501);
  EXPECT_EQ(Summary(reindex), "access.interaction Submitted a search reindex request");
  const Visit by_query = a.Request(JSONRequest("POST", "/i/_delete_by_query", R"({"query":{"match_all":{}}})"));
  EXPECT_EQ(by_query.response.body, R"({"message":"Delete by query is unavailable"})");
  EXPECT_EQ(Summary(by_query), "risk.disruption Attempted to delete documents using a query");
}

TEST(SearchAPI, IndexesAreBoundedByTheObjectStore) {
  Attacker a("elasticsearch", {{"authentication", "configured"}, {"username", "elastic"}, {"password", "changeme"}});
  const std::string basic = "Authorization: Basic ZWxhc3RpYzpjaGFuZ2VtZQ==\r\n";  // elastic:changeme
  const Visit refused = a.Request(HTTP("PUT", "/x"));
  EXPECT_EQ(refused.response.status, 401);
  EXPECT_EQ(refused.response.headers.at("www-authenticate"), "Basic realm=\"security\"");
  EXPECT_EQ(refused.response.headers.at("x-elastic-product"), "Elasticsearch");
  for (int i = 1; i <= 24; ++i)
    ASSERT_EQ(a.Request(HTTP("PUT", "/i" + std::to_string(i), basic)).response.status, 200) << i;
  EXPECT_EQ(a.Request(HTTP("PUT", "/i25", basic)).response.body, R"({"message":"Index quota exceeded"})");
  EXPECT_EQ(a.Request(JSONRequest("PUT", "/i1/_doc/1", R"({"v":1})")).response.status, 401);
  EXPECT_EQ(
      a.Request(HTTP("PUT", "/i1/_doc/1", basic + "Content-Type: application/json\r\n", R"({"v":1})")).response.body,
      R"({"message":"Document quota exceeded"})");
}

}  // namespace
}  // namespace decoys
