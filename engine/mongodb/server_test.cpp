#include "mongodb/server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "testkit/call.h"
#include "testkit/clock.h"
#include "mongodb/bson.h"
#include "mongodb/wire.h"
#include "sdk/clock.h"
#include "sdk/crc32c.h"
#include "sdk/encoding.h"

namespace mongodb {
namespace {

using bson::Builder;
using bson::Element;

std::string I32(int32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  return out;
}

std::string Message(int32_t opcode, std::string_view body, int32_t id = 42) {
  return I32(static_cast<int32_t>(16 + body.size())) + I32(id) + I32(0) + I32(opcode) + std::string(body);
}

std::string Msg(std::string_view command, uint32_t flags = 0, std::string_view extra_sections = "") {
  return Message(kOpMsg, I32(static_cast<int32_t>(flags)) + '\0' + std::string(command) + std::string(extra_sections));
}

std::string Sequence(std::string_view id, const std::vector<std::string>& docs) {
  std::string body = std::string(id) + '\0';
  for (const std::string& d : docs) body += d;
  return '\x01' + I32(static_cast<int32_t>(4 + body.size())) + body;
}

struct Reply {
  Header header;
  std::string doc;
};

// The replies in data, OP_MSG or OP_REPLY.
std::vector<Reply> Replies(std::string_view data) {
  std::vector<Reply> out;
  while (data.size() >= 16) {
    const Header h = ReadHeader(data);
    const size_t skip = h.opcode == kOpMsg ? 21 : 36;
    out.push_back({h, std::string(data.substr(skip, static_cast<size_t>(h.length) - skip))});
    data.remove_prefix(static_cast<size_t>(h.length));
  }
  return out;
}

std::string Doc(const sdk::Output& out) {
  const std::vector<Reply> r = Replies(out.data);
  EXPECT_EQ(r.size(), 1u);
  return r.empty() ? "" : r[0].doc;
}

std::string Field(std::string_view doc, std::string_view path) {
  const size_t dot = path.find('.');
  Element e;
  if (!bson::Find(doc, path.substr(0, dot), e)) return "<missing>";
  if (dot != std::string_view::npos) return Field(e.Document(), path.substr(dot + 1));
  int64_t n;
  if (e.type == bson::type::kString) return std::string(e.String());
  if (e.Integer(n)) return std::to_string(n);
  if (e.type == bson::type::kBool) return e.Truthy() ? "true" : "false";
  return bson::Render(e.Document(), 1000);
}

TEST(MongoDBWire, HandshakeInBothForms) {
  testkit::ManualClock clock(int64_t{1800000000} * sdk::kNanosPerSecond);
  const sdk::StringMap persona = {{"identity", "installation/mongodb"}};
  sdk::Input decoy;
  decoy.persona = persona;
  const std::string connection = std::to_string(sdk::ConnectionNumber(decoy));
  testkit::Session s(Step, persona);
  EXPECT_EQ(s.Connect(), sdk::Output{});
  const std::string query = I32(0) + std::string("admin.$cmd") + '\0' + I32(0) + I32(-1) + Builder().Int32("isMaster", 1).Finish();
  sdk::Output out = s.Data(Message(kOpQuery, query, 7));
  std::vector<Reply> r = Replies(out.data);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].header.opcode, kOpReply);
  EXPECT_EQ(r[0].header.response_to, 7);
  EXPECT_EQ(Field(r[0].doc, "maxWireVersion"), "17");
  EXPECT_EQ(Field(r[0].doc, "connectionId"), connection);
  Element mechanisms;
  ASSERT_TRUE(bson::Find(r[0].doc, "saslSupportedMechs", mechanisms));
  EXPECT_EQ(mechanisms.type, bson::type::kArray);
  EXPECT_EQ(Field(r[0].doc, "saslSupportedMechs"), "0=\"SCRAM-SHA-256\"");
  EXPECT_EQ(out.events[0].summary, "Identified the MongoDB service");
  EXPECT_EQ(out.events[0].evidence, "command=isMaster database=\"test\" collection=\"\"\nisMaster=1");

  out = s.Data(Msg(Builder().Int32("hello", 1).String("$db", "admin").Finish()) +
               Msg(Builder().Int32("buildInfo", 1).String("$db", "admin").Finish()));
  r = Replies(out.data);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].header.opcode, kOpMsg);
  EXPECT_EQ(Field(r[0].doc, "isWritablePrimary"), "true");
  EXPECT_EQ(Field(r[1].doc, "version"), "6.0.18");
  EXPECT_EQ(out.events[1].summary, "Read the MongoDB version");
  // A driver's monitoring handshake on the same connection sees the same number; a later
  // connection a higher one.
  EXPECT_EQ(Field(r[0].doc, "connectionId"), connection);
  clock.Advance(30 * sdk::kNanosPerSecond);
  EXPECT_EQ(Field(Doc(s.Data(Msg(Builder().Int32("hello", 1).String("$db", "admin").Finish()))), "connectionId"),
            connection);
  testkit::Session later(Step, persona);
  const std::string hello = Doc(later.Data(Msg(Builder().Int32("hello", 1).String("$db", "admin").Finish())));
  EXPECT_GT(std::stoll(Field(hello, "connectionId")), std::stoll(connection));

  const std::string find = I32(0) + std::string("test.users") + '\0' + I32(0) + I32(1) + Builder().Int32("find", 1).Finish();
  out = s.Data(Message(kOpQuery, find));
  EXPECT_TRUE(out.close);
  EXPECT_EQ(out.events.back(), sdk::NewEvent("protocol.unsupported", "protocol-error",
                                             "The device sent an unsupported MongoDB message", "legacy opcodes only support hello"));
}

TEST(MongoDBWire, FramingErrorsCloseTheSession) {
  const std::string ping = Builder().Int32("ping", 1).Finish();
  std::string checked = Msg(ping, 1) + "CRC!";
  checked.replace(0, 4, I32(static_cast<int32_t>(checked.size())));
  const std::string good_crc = checked.substr(0, checked.size() - 4) + I32(static_cast<int32_t>(sdk::CRC32C(checked.substr(0, checked.size() - 4))));
  const struct {
    const char* name;
    std::string data;
    const char* reason;
  } cases[] = {
      {"bad checksum", checked, "invalid OP_MSG checksum"},
      {"required flag", Msg(ping, 4), "unknown required OP_MSG flags"},
      {"second body", Msg(ping, 0, '\0' + ping), "duplicate command body"},
      {"unknown sequence", Msg(ping, 0, Sequence("cursors", {ping})), "unsupported document sequence"},
      {"repeated sequence", Msg(ping, 0, Sequence("documents", {ping}) + Sequence("documents", {ping})), "duplicate document sequence"},
      {"sequence also in body", Msg(Builder().String("insert", "c").Array("documents", {ping}).Finish(), 0, Sequence("documents", {ping})),
       "ambiguous document sequence"},
      {"section kind", Msg(ping, 0, std::string("\x02", 1)), "unsupported section kind"},
      {"compression", Message(2012, std::string(20, '\0')), "opcode 2012 is not supported; compression is not advertised"},
      {"short", Message(kOpMsg, std::string(5, '\0')), "short OP_MSG"},
      {"length", I32(40000) + std::string(12, '\0'), "invalid message length"},
      {"empty command", Msg(Builder().Finish()), "empty command"},
      {"buffer", std::string(40961, '\0'), "message buffer exceeded"},
  };
  for (const auto& c : cases) {
    testkit::Session s(Step, {});
    const sdk::Output out = s.Data(c.data);
    EXPECT_TRUE(out.close) << c.name;
    EXPECT_TRUE(out.data.empty()) << c.name;
    ASSERT_FALSE(out.events.empty()) << c.name;
    EXPECT_EQ(out.events.back().evidence, c.reason) << c.name;
  }
  testkit::Session s(Step, {});
  EXPECT_EQ(Field(Doc(s.Data(good_crc)), "ok"), "1");
  // A message in pieces waits for its last byte.
  const std::string hello = Msg(Builder().Int32("hello", 1).Finish());
  EXPECT_TRUE(s.Data(hello.substr(0, 10)).data.empty());
  EXPECT_TRUE(s.Data(hello.substr(10, 20)).data.empty());
  EXPECT_EQ(Replies(s.Data(hello.substr(30)).data).size(), 1u);
}

TEST(MongoDBCommands, SessionDatabase) {
  testkit::Session s(Step, {});
  const auto run = [&](const std::string& command, std::string_view extra = "") { return s.Data(Msg(command, 0, extra)); };
  const auto doc = [](std::string_view name, int32_t age) { return Builder().String("name", name).Int32("age", age).Finish(); };

  sdk::Output out = run(Builder().String("insert", "people").String("$db", "shop").Finish(),
                        Sequence("documents", {doc("ann", 30), doc("bob", 40), doc("cy", 30)}));
  EXPECT_EQ(Field(Doc(out), "n"), "3");
  EXPECT_EQ(out.events[0], sdk::NewEvent("access.interaction", "database", "Wrote simulated MongoDB documents",
                                         "command=insert database=\"shop\" collection=\"people\"\ninsert=\"people\" $db=\"shop\" "
                                         "documents={0={name=\"ann\" age=30} 1={name=\"bob\" age=40} 2={name=\"cy\" age=30}}"));

  out = run(Builder().String("find", "people").Document("filter", Builder().Int32("age", 30).Finish()).String("$db", "shop").Finish());
  std::string d = Doc(out);
  EXPECT_EQ(Field(d, "cursor.ns"), "shop.people");
  EXPECT_EQ(Field(d, "cursor.id"), "0");
  const std::string batch = Field(d, "cursor.firstBatch");
  EXPECT_NE(batch.find("name=\"ann\""), std::string::npos);
  EXPECT_NE(batch.find("name=\"cy\""), std::string::npos);
  EXPECT_EQ(batch.find("bob"), std::string::npos);
  EXPECT_EQ(batch.find("_id=[BSON type 7]"), 3u);  // the new ObjectId comes first: "0={_id=..."

  out = run(Builder()
                .String("update", "people")
                .Array("updates", {Builder()
                                       .Document("q", Builder().Int32("age", 30).Finish())
                                       .Document("u", Builder().Document("$set", Builder().Int32("age", 31).Finish()).Finish())
                                       .Bool("multi", true)
                                       .Finish()})
                .String("$db", "shop")
                .Finish());
  EXPECT_EQ(Field(Doc(out), "nModified"), "2");
  out = run(Builder().String("count", "people").Document("query", Builder().Int32("age", 31).Finish()).String("$db", "shop").Finish());
  EXPECT_EQ(Field(Doc(out), "n"), "2");
  out = run(Builder()
                .String("aggregate", "people")
                .Array("pipeline", {Builder().Document("$match", Builder().Int32("age", 31).Finish()).Finish(),
                                    Builder().Document("$group", Builder().Int32("_id", 1).Document("n", Builder().Int32("$sum", 1).Finish()).Finish()).Finish()})
                .Document("cursor", Builder().Finish())
                .String("$db", "shop")
                .Finish());
  EXPECT_EQ(Field(Doc(out), "cursor.firstBatch"), "0={_id=1 n=2}");
  EXPECT_EQ(out.events[0].summary, "Counted MongoDB documents");
  out = run(Builder().String("delete", "people").String("$db", "shop").Finish(),
            Sequence("deletes", {Builder().Document("q", Builder().String("name", "bob").Finish()).Int32("limit", 1).Finish()}));
  EXPECT_EQ(Field(Doc(out), "n"), "1");
  EXPECT_EQ(out.events[0].detection, "risk.disruption");

  out = run(Builder().Int32("listDatabases", 1).String("$db", "admin").Finish());
  EXPECT_EQ(Field(Doc(out), "databases"),
            "0={name=\"admin\" sizeOnDisk=0 empty=[BSON type 8]} 1={name=\"config\" sizeOnDisk=0 empty=[BSON type 8]} "
            "2={name=\"local\" sizeOnDisk=0 empty=[BSON type 8]} 3={name=\"shop\" sizeOnDisk=0 empty=[BSON type 8]}");
  out = run(Builder().Int32("listCollections", 1).String("$db", "shop").Finish());
  EXPECT_EQ(Field(Doc(out), "cursor.ns"), "shop.$cmd.listCollections");
  EXPECT_EQ(Field(Doc(out), "cursor.firstBatch"), "0={name=\"people\" type=\"collection\" options={}}");
  out = run(Builder().Int32("dropDatabase", 1).String("$db", "shop").Finish());
  EXPECT_EQ(Field(Doc(out), "dropped"), "shop");
  out = run(Builder().Int32("listCollections", 1).String("$db", "shop").Finish());
  EXPECT_EQ(Field(Doc(out), "cursor.firstBatch"), "");
}

TEST(MongoDBCommands, ErrorsAnswerWithCodes) {
  testkit::Session s(Step, {});
  for (int i = 0; i < 8; ++i) s.Data(Msg(Builder().String("create", "c" + std::to_string(i)).Finish()));
  const Builder set_id = Builder().Document("$set", Builder().Int32("_id", 5).Finish());
  const struct {
    std::string command;
    const char* errmsg;
    int code;
    const char* detection;
  } cases[] = {
      {Builder().String("create", "c8").Finish(), "Collection quota exceeded", 8000, "access.interaction"},
      {Builder().String("create", "c1").Finish(), "Collection already exists", 48, "access.interaction"},
      {Builder().String("create", "bad$name").Finish(), "Invalid collection name", 73, "access.interaction"},
      {Builder().String("find", "c1").String("$db", "a.b").Finish(), "Invalid database name", 73, "access.interaction"},
      {Builder().String("find", "c1").Document("filter", Builder().String("$where", "sleep(1)").Finish()).Finish(),
       "JavaScript queries unavailable", 2, "risk.execution"},
      {Builder().String("find", "c1").Document("filter", Builder().Document("a", Builder().Int32("$gt", 1).Finish()).Finish()).Finish(),
       "Only equality filters are supported", 2, "access.interaction"},
      {Builder().String("find", "c1").Int32("limit", 17).Finish(), "Invalid limit", 2, "access.interaction"},
      {Builder()
           .String("update", "c1")
           .Array("updates", {Builder().Document("q", Builder().Finish()).Document("u", set_id.Finish()).Finish()})
           .Finish(),
       "Immutable _id", 66, "access.interaction"},
      {Builder()
           .String("update", "c1")
           .Array("updates", {Builder().Document("q", Builder().Finish()).Document("u", Builder().Int32("x", 1).Finish()).Finish()})
           .Finish(),
       "Only equality and $set without upsert are supported", 2, "access.interaction"},
      {Builder().String("aggregate", "c1").Array("pipeline", {Builder().Document("$out", Builder().Finish()).Finish()}).Finish(),
       "Unsupported pipeline stage", 2, "access.interaction"},
      {Builder().String("aggregate", "c1").Int32("pipeline", 1).Finish(), "Pipeline must be an array", 2, "access.interaction"},
      {Builder().String("eval", "db.dropDatabase()").Finish(), "Server-side code execution unavailable", 59, "risk.execution"},
      {Builder().Int32("shutdown", 1).Finish(), "Shutdown unavailable", 13, "risk.disruption"},
      {Builder().Int32("serverStatus", 1).Finish(), "Unsupported command: serverStatus", 59, "access.interaction"},
      {Builder().String("insert", "c1").Array("documents", {}).Finish(), "Invalid document batch", 2, "access.interaction"},
  };
  for (const auto& c : cases) {
    const sdk::Output out = s.Data(Msg(c.command));
    const std::string d = Doc(out);
    EXPECT_EQ(Field(d, "ok"), "0") << c.errmsg;
    EXPECT_EQ(Field(d, "errmsg"), c.errmsg);
    EXPECT_EQ(Field(d, "code"), std::to_string(c.code)) << c.errmsg;
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].detection, c.detection) << c.errmsg;
    EXPECT_FALSE(out.close);
  }
  // Duplicate _id and the document quota.
  const std::string with_id = Builder().Int32("_id", 1).String("v", std::string(4000, 'v')).Finish();
  EXPECT_EQ(Field(Doc(s.Data(Msg(Builder().String("insert", "c1").Array("documents", {with_id}).Finish()))), "n"), "1");
  EXPECT_EQ(Field(Doc(s.Data(Msg(Builder().String("insert", "c1").Array("documents", {with_id}).Finish()))), "errmsg"),
            "Duplicate key");
  std::vector<std::string> big;
  for (int i = 2; i < 6; ++i) big.push_back(Builder().Int32("_id", i).String("v", std::string(4000, 'v')).Finish());
  EXPECT_EQ(Field(Doc(s.Data(Msg(Builder().String("insert", "c1").Array("documents", big).Finish()))), "errmsg"),
            "Document quota exceeded");
}

// The client side of SCRAM-SHA-256, computed with OpenSSL.
struct ScramClient {
  std::string password, client_first_bare = "n=mia,r=clientnonce", server_first, nonce, salt;
  std::string Final(std::string* expected_server_signature) const {
    unsigned char salted[32], client_key[32], stored[32], signature[32], server_key[32], server_sig[32];
    unsigned int n = 0;
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), 4096, EVP_sha256(), 32, salted);
    HMAC(EVP_sha256(), salted, 32, reinterpret_cast<const unsigned char*>("Client Key"), 10, client_key, &n);
    EVP_Digest(client_key, 32, stored, &n, EVP_sha256(), nullptr);
    const std::string without_proof = "c=biws,r=" + nonce;
    const std::string auth = client_first_bare + "," + server_first + "," + without_proof;
    HMAC(EVP_sha256(), stored, 32, reinterpret_cast<const unsigned char*>(auth.data()), auth.size(), signature, &n);
    std::string proof(32, '\0');
    for (int i = 0; i < 32; ++i) proof[i] = static_cast<char>(client_key[i] ^ signature[i]);
    HMAC(EVP_sha256(), salted, 32, reinterpret_cast<const unsigned char*>("Server Key"), 10, server_key, &n);
    HMAC(EVP_sha256(), server_key, 32, reinterpret_cast<const unsigned char*>(auth.data()), auth.size(), server_sig, &n);
    *expected_server_signature = std::string(reinterpret_cast<char*>(server_sig), 32);
    return without_proof + ",p=" + sdk::Base64Encode(proof);
  }
};

// Runs a SCRAM conversation with password against the session; the saslContinue output.
sdk::Output SignIn(testkit::Session& s, ScramClient& c, std::string* server_signature) {
  sdk::Output out = s.Data(Msg(Builder()
                                   .Int32("saslStart", 1)
                                   .String("mechanism", "SCRAM-SHA-256")
                                   .Binary("payload", "n,," + c.client_first_bare)
                                   .String("$db", "admin")
                                   .Finish()));
  const std::string d = Doc(out);
  Element payload;
  EXPECT_TRUE(bson::Find(d, "payload", payload));
  c.server_first = std::string(payload.Binary());
  EXPECT_EQ(out.events[0], sdk::NewEvent("access.authentication", "database", "Attempted to sign in to MongoDB",
                                         "command=saslStart mechanism=SCRAM-SHA-256 username=\"mia\""));
  const size_t r = c.server_first.find("r="), comma = c.server_first.find(",s="), i = c.server_first.find(",i=4096");
  EXPECT_EQ(r, 0u);
  EXPECT_NE(i, std::string::npos);
  c.nonce = c.server_first.substr(2, comma - 2);
  EXPECT_TRUE(c.nonce.starts_with("clientnonce"));
  EXPECT_TRUE(sdk::Base64Decode(c.server_first.substr(comma + 3, i - comma - 3), c.salt));
  return s.Data(Msg(Builder().Int32("saslContinue", 1).Int32("conversationId", 1).Binary("payload", c.Final(server_signature)).Finish()));
}

TEST(MongoDBSignIn, ScramAgainstTheConfiguredPassword) {
  const sdk::StringMap configured = {{"authentication", "configured"}, {"username", "mia"}, {"password", "pencil"}};
  testkit::Session s(Step, configured);
  sdk::Output out = s.Data(Msg(Builder().String("find", "x").Finish()));
  EXPECT_EQ(Field(Doc(out), "errmsg"), "Unauthorized");
  EXPECT_EQ(out.events[0].summary, "Attempted database access without signing in");

  ScramClient wrong{"guess"};
  std::string signature;
  out = SignIn(s, wrong, &signature);
  EXPECT_EQ(Field(Doc(out), "errmsg"), "Authentication failed");
  EXPECT_EQ(Field(Doc(out), "code"), "18");

  ScramClient right{"pencil"};
  out = SignIn(s, right, &signature);
  const std::string d = Doc(out);
  EXPECT_EQ(Field(d, "done"), "true");
  Element payload;
  ASSERT_TRUE(bson::Find(d, "payload", payload));
  EXPECT_EQ(payload.Binary(), "v=" + sdk::Base64Encode(signature));
  EXPECT_TRUE(out.events[0].evidence.starts_with("command=saslContinue mechanism=SCRAM-SHA-256 username=\"mia\" auth_response=\""));
  EXPECT_EQ(Field(Doc(s.Data(Msg(Builder().String("find", "x").Finish()))), "ok"), "1");

  // Observing decoys accept every command but never a sign-in.
  testkit::Session observe(Step, {{"username", "mia"}, {"password", "pencil"}});
  ScramClient same{"pencil"};
  out = SignIn(observe, same, &signature);
  EXPECT_EQ(Field(Doc(out), "errmsg"), "Authentication failed");
  EXPECT_EQ(Field(Doc(observe.Data(Msg(Builder().Int32("saslContinue", 1).Int32("conversationId", 1).Finish()))), "errmsg"),
            "Invalid authentication conversation");
  EXPECT_EQ(Field(Doc(observe.Data(Msg(Builder().Int32("saslStart", 1).String("mechanism", "PLAIN").Finish()))), "errmsg"),
            "Unsupported authentication mechanism");
  EXPECT_EQ(Field(Doc(observe.Data(Msg(Builder().Int32("saslStart", 1).String("mechanism", "SCRAM-SHA-256").Binary("payload", "y,,n=a,r=b").Finish()))),
                  "errmsg"),
            "Unsupported channel binding");
}

TEST(MongoDBSession, CommandsPipelinedInOneWriteKeepTheirRecord) {
  const std::string ping = Msg(Builder().Int32("ping", 1).Finish());
  std::string pings32, pings33;
  for (int i = 0; i < 32; ++i) pings32 += ping;
  pings33 = pings32 + ping;
  const struct {
    const char* name;
    std::string data;
    size_t pings;          // events of the pings kept
    const char* evidence;  // of the last event
  } cases[] = {
      // Past the event limit the first events stay, and the last one tells what was cut.
      {"32 pings then a malformed message", pings32 + I32(40000) + std::string(12, '\0'), 31,
       "event limit exceeded; 2 of 33 events cut"},
      // The engine's own quota clears the call's events.
      {"33 pings", pings33, 0, "session quota exceeded"},
  };
  for (const auto& c : cases) {
    testkit::Session s(Step, {});
    const sdk::Output out = s.Data(c.data);
    EXPECT_TRUE(out.close) << c.name;
    EXPECT_TRUE(out.data.empty()) << c.name;
    ASSERT_EQ(out.events.size(), c.pings + 1) << c.name;
    for (size_t i = 0; i < c.pings; ++i) EXPECT_EQ(out.events[i].summary, "Checked the MongoDB service") << c.name << " " << i;
    EXPECT_EQ(out.events.back().kind, "protocol-error") << c.name;
    EXPECT_EQ(out.events.back().evidence, c.evidence) << c.name;
  }
}

TEST(MongoDBSession, ClosesAfterTheNinetySixthMessage) {
  testkit::Session s(Step, {});
  std::string many;
  for (int i = 0; i < 20; ++i) many += Msg(Builder().Int32("ping", 1).Finish());
  for (int call = 0; call < 4; ++call) ASSERT_FALSE(s.Data(many).close) << call;
  const sdk::Output out = s.Data(many);
  EXPECT_TRUE(out.close);
  EXPECT_EQ(Replies(out.data).size(), 16u);
}

}  // namespace
}  // namespace mongodb
