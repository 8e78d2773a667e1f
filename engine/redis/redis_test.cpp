#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/codec.h"
#include "redis/engine.h"
#include "sdk/clock.h"
#include "sdk/json.h"
#include "sdk/system.h"
#include "testkit/clock.h"

namespace redis {
namespace {

// A client session: every call hands the state of the last one back.
struct Client {
  sdk::StringMap persona;
  sdk::RawJSON state;
  sdk::Output last;

  std::string Send(std::string_view bytes) {
    sdk::Input in;
    in.kind = sdk::kCallData;
    in.data = sdk::Bytes(bytes);
    in.state = state;
    in.persona = persona;
    last = Step(in);
    state = last.state;
    return last.data;
  }
  // One inline command line.
  std::string Command(std::string_view line) { return Send(std::string(line) + "\r\n"); }
};

std::string Resp(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

TEST(RedisCodec, ParsesArraysAndInlineLines) {
  const struct {
    std::string input;
    std::vector<std::string> args;
    size_t consumed;
  } rows[] = {
      {Resp({"GET", "a"}) + "rest", {"GET", "a"}, 20},
      {Resp({"SET", "k", std::string("v\r\n\0", 4)}), {"SET", "k", std::string("v\r\n\0", 4)}, 30},
      {"PING\r\n", {"PING"}, 6},
      {" \tSET  a\tb \r\n", {"SET", "a", "b"}, 13},
      {"\r\n", {}, 2},
      {R"(SET "a b" "\x41\n\t\q" 'it\'s' 'c\d')" "\r\n", {"SET", "a b", "A\n\tq", "it's", "c\\d"}, 38},
      {R"(ECHO "" '')" "\r\n", {"ECHO", "", ""}, 12},
  };
  for (const auto& r : rows) {
    const Parsed p = ParseCommand(r.input);
    ASSERT_EQ(p.status, Parsed::Status::kCommand) << r.input << ": " << p.error;
    EXPECT_EQ(p.args, r.args) << r.input;
    EXPECT_EQ(p.consumed, r.consumed) << r.input;
  }
}

TEST(RedisCodec, WaitsForWholeCommands) {
  for (const std::string& input : std::vector<std::string>{"", "*2\r\n$3\r\nGET\r\n$1\r\n", "*2\r\n$3\r\nGE", "*12", "*1\r\n$3\r\nabc\r",
                                  "PING", "PING\r", std::string(8191, 'a')}) {
    EXPECT_EQ(ParseCommand(input).status, Parsed::Status::kIncomplete) << input;
  }
}

TEST(RedisCodec, RefusesMalformedCommands) {
  std::string many;
  for (int i = 0; i < 33; ++i) many += "a ";
  const struct {
    std::string input;
    const char* error;
  } rows[] = {
      {"*123456789012345\r\n", "Array header too long"},
      {"*1234567890123456", "Array header too long"},
      {"*abc\r\n", "Invalid length"},
      {"*\r\n", "Invalid length"},
      {"*-1\r\n", "Invalid length"},
      {"*33\r\n", "Length exceeds limit"},
      {"*0\r\n", "Invalid command argument count"},
      {"*1\r\n:1\r\n", "Command arguments must be bulk strings"},
      {"*1\r\n$12345678901234\r\n", "Bulk header too long"},
      {"*1\r\n$-1\r\n", "Invalid bulk length"},
      {"*1\r\n$x\r\n", "Invalid length"},
      {"*1\r\n$8193\r\n", "Length exceeds limit"},
      {"*1\r\n$3\r\nabcXY", "Invalid bulk terminator"},
      {"*1\r\n$3\r\nabcX", "Invalid bulk terminator"},
      {std::string(8192, 'a'), "Inline command too long"},
      {std::string(8193, 'a') + "\r\n", "Inline command too long"},
      {many + "\r\n", "Too many inline arguments"},
      {"GET a\nb\r\n", "Invalid inline input"},
      {std::string("GET a\0b\r\n", 9), "Invalid inline input"},
      {"GET \"abc\r\n", "Invalid quoted argument"},
      {"GET \"a\"b\r\n", "Invalid quoted argument"},
      {"GET 'a'b\r\n", "Invalid quoted argument"},
      {"GET \"\\x4\r\n", "Incomplete hex escape"},
      {"GET \"\\x4\"\r\n", "Invalid hex escape"},
      {"GET \"\\xzz\"\r\n", "Invalid hex escape"},
      {"GET \"abc\\\r\n", "Incomplete escape"},
      {"GET 'abc\\\r\n", "Incomplete escape"},
  };
  for (const auto& r : rows) {
    const Parsed p = ParseCommand(r.input);
    EXPECT_EQ(p.status, Parsed::Status::kError) << r.input;
    EXPECT_EQ(p.error, r.error) << r.input;
  }
}

TEST(Redis, AnswersCommands) {
  const struct {
    const char* command;
    std::string reply;
  } rows[] = {
      {"PING", "+PONG\r\n"},
      {"ping hello", "$5\r\nhello\r\n"},
      {"PING a b", "-ERR wrong number of arguments\r\n"},
      {"ECHO hi", "$2\r\nhi\r\n"},
      {"AUTH secret", "+OK\r\n"},
      {"AUTH a b c", "-ERR wrong number of arguments\r\n"},
      {"HELLO 3", "-NOPROTO unsupported protocol version\r\n"},
      {"HELLO 2 SETNAME x", "-ERR HELLO options not supported\r\n"},
      {"INFO replication", "$48\r\n# Replication\r\nrole:master\r\nconnected_slaves:0\r\n\r\n"},
      {"INFO keyspace", "$12\r\n# Keyspace\r\n\r\n"},
      {"SELECT 15", "+OK\r\n"},
      {"SELECT 16", "-ERR DB index is out of range\r\n"},
      {"SELECT x", "-ERR DB index is out of range\r\n"},
      {"GET nothing", "$-1\r\n"},
      {"MGET a b", "*2\r\n$-1\r\n$-1\r\n"},
      {"SET k v EX 0", "-ERR invalid expire time\r\n"},
      {"SET k v PX soon", "-ERR invalid expire time\r\n"},
      {"SET k v EX", "-ERR syntax error\r\n"},
      {"SET k v NX XX", "-ERR syntax error\r\n"},
      {"SET k v XX", "$-1\r\n"},
      {"DEL a b", ":0\r\n"},
      {"INCR n", ":1\r\n"},
      {"DECRBY n 5", ":-5\r\n"},
      {"INCRBY n x", "-ERR value is not an integer or out of range\r\n"},
      {"INCRBY n 9223372036854775808", "-ERR value is not an integer or out of range\r\n"},
      {"TTL a", ":-2\r\n"},
      {"EXPIRE a 10", ":0\r\n"},
      {"EXPIRE a x", "-ERR invalid expire time\r\n"},
      {"PERSIST a", ":0\r\n"},
      {"TYPE a", "+none\r\n"},
      {"STRLEN a", ":0\r\n"},
      {"KEYS *", "*0\r\n"},
      {"KEYS a*", "-ERR only wildcard key enumeration supported\r\n"},
      {"DBSIZE", ":0\r\n"},
      {"FLUSHALL ASYNC", "+OK\r\n"},
      {"FLUSHDB NOW", "-ERR syntax error\r\n"},
      {"CLIENT GETNAME", "$-1\r\n"},
      {"CLIENT SETNAME \"a b\"", "-ERR invalid client name\r\n"},
      {"CLIENT SETINFO lib-name x", "+OK\r\n"},
      {"CLIENT LIST", "-ERR unknown CLIENT subcommand\r\n"},
      {"COMMAND DOCS", "-ERR command introspection unavailable\r\n"},
      {"CONFIG GET *", "-ERR operation unavailable\r\n"},
      {"CONFIG SET requirepass x", "+OK\r\n"},
      {"CONFIG SET dir /tmp", "-ERR operation unavailable\r\n"},
      {"EVAL return 0", "-ERR operation unavailable\r\n"},
      {"SHUTDOWN", "-ERR operation unavailable\r\n"},
      {"GET", "-ERR wrong number of arguments\r\n"},
      {"FLY away", "-ERR unknown command\r\n"},
  };
  for (const auto& r : rows) {
    Client c;
    EXPECT_EQ(c.Command(r.command), r.reply) << r.command;
    EXPECT_FALSE(c.last.close) << r.command;
    EXPECT_EQ(c.last.events.size(), 1u) << r.command;
  }
}

// The connection's number is the decoy's count of connections since its boot: the same for the
// whole session, higher for a later session.
TEST(Redis, HelloAndClientIDGiveTheConnectionsNumber) {
  testkit::ManualClock clock(int64_t{1800000000} * sdk::kNanosPerSecond);
  const sdk::StringMap persona = {{"identity", "installation/redis"}};
  sdk::Input decoy;
  decoy.persona = persona;
  const int64_t id = sdk::ConnectionNumber(decoy);
  Client first{persona};
  EXPECT_EQ(first.Command("HELLO"),
            "*14\r\n$6\r\nserver\r\n$5\r\nredis\r\n$7\r\nversion\r\n$6\r\n6.2.14\r\n$5\r\nproto\r\n:2\r\n$2\r\nid\r\n:" +
                std::to_string(id) +
                "\r\n$4\r\nmode\r\n$10\r\nstandalone\r\n$4\r\nrole\r\n$6\r\nmaster\r\n$7\r\nmodules\r\n*0\r\n");
  clock.Advance(30 * sdk::kNanosPerSecond);
  EXPECT_EQ(first.Command("CLIENT ID"), ":" + std::to_string(id) + "\r\n");
  Client later{persona};
  const std::string again = later.Command("CLIENT ID");
  EXPECT_GT(std::stoll(again.substr(1)), id) << again;
}

TEST(Redis, KeyspaceLastsAcrossCallsAndDatabases) {
  Client c;
  EXPECT_EQ(c.Command("SET a 1"), "+OK\r\n");
  EXPECT_EQ(c.Command("GET a"), "$1\r\n1\r\n");
  EXPECT_EQ(c.Command("INCRBY a 41"), ":42\r\n");
  EXPECT_EQ(c.Command("SET a 1 NX"), "$-1\r\n");
  EXPECT_EQ(c.Command("EXISTS a a b"), ":2\r\n");
  EXPECT_EQ(c.Command("KEYS *"), "*1\r\n$1\r\na\r\n");
  EXPECT_EQ(c.Command("INFO keyspace"), "$44\r\n# Keyspace\r\ndb0:keys=1,expires=0,avg_ttl=0\r\n\r\n");
  EXPECT_EQ(c.Command("SELECT 1"), "+OK\r\n");
  EXPECT_EQ(c.Command("GET a"), "$-1\r\n");
  EXPECT_EQ(c.Command("SET a other"), "+OK\r\n");
  EXPECT_EQ(c.Command("FLUSHDB"), "+OK\r\n");
  EXPECT_EQ(c.Command("SELECT 0"), "+OK\r\n");
  EXPECT_EQ(c.Command("MGET a b"), "*2\r\n$2\r\n42\r\n$-1\r\n");
  EXPECT_EQ(c.Command("SET text abc"), "+OK\r\n");
  EXPECT_EQ(c.Command("INCR text"), "-ERR value is not an integer or out of range\r\n");
  EXPECT_EQ(c.Command("SET big 9223372036854775807"), "+OK\r\n");
  EXPECT_EQ(c.Command("INCR big"), "-ERR increment or decrement would overflow\r\n");
  EXPECT_EQ(c.Command("DEL a text big"), ":3\r\n");
  EXPECT_EQ(c.Command("DBSIZE"), ":0\r\n");
  EXPECT_EQ(c.Command("CLIENT SETNAME worker-1"), "+OK\r\n");
  EXPECT_EQ(c.Command("CLIENT GETNAME"), "$8\r\nworker-1\r\n");
}

TEST(Redis, KeysExpire) {
  int64_t now_ms = 1'700'000'000'000;
  static int64_t* clock = &now_ms;
  sdk::SetClock([] { return *clock * 1000000; });
  Client c;
  EXPECT_EQ(c.Command("SET a 1 PX 1500"), "+OK\r\n");
  EXPECT_EQ(c.Command("PTTL a"), ":1500\r\n");
  EXPECT_EQ(c.Command("TTL a"), ":2\r\n");
  EXPECT_EQ(c.Command("SET b 1"), "+OK\r\n");
  EXPECT_EQ(c.Command("TTL b"), ":-1\r\n");
  EXPECT_EQ(c.Command("EXPIRE b 100"), ":1\r\n");
  EXPECT_EQ(c.Command("PERSIST b"), ":1\r\n");
  EXPECT_EQ(c.Command("SET c 1 EX 5"), "+OK\r\n");
  EXPECT_EQ(c.Command("PEXPIRE c -1"), ":1\r\n");
  EXPECT_EQ(c.Command("GET c"), "$-1\r\n");
  now_ms += 1500;
  EXPECT_EQ(c.Command("GET a"), "$-1\r\n");
  EXPECT_EQ(c.Command("GET b"), "$1\r\n1\r\n");
  sdk::SetClock(nullptr);
}

TEST(Redis, StoreLimits) {
  Client c;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(c.Command("SET k" + std::to_string(i) + " v"), "+OK\r\n") << i;
  const std::string oom = "-OOM command not allowed when used memory > 'maxmemory'.\r\n";
  EXPECT_EQ(c.Command("SET k64 v"), oom);
  EXPECT_EQ(c.Command("INCR k65"), oom);
  EXPECT_EQ(c.Command("SET k0 w"), "+OK\r\n");

  Client sizes;
  EXPECT_EQ(sizes.Send(Resp({"SET", std::string(513, 'k'), "v"})), oom);
  EXPECT_EQ(sizes.Send(Resp({"SET", "k", std::string(4097, 'v')})), oom);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(sizes.Send(Resp({"SET", "k" + std::to_string(i), std::string(4000, 'v')})), "+OK\r\n");
  EXPECT_EQ(sizes.Send(Resp({"SET", "k4", std::string(400, 'v')})), oom);
}

TEST(Redis, SignInWithConfiguredAuthentication) {
  Client c;
  c.persona = {{"authentication", "configured"}, {"username", "admin"}, {"password", "hunter2"}};
  EXPECT_EQ(c.Command("GET a"), "-NOAUTH Authentication required\r\n");
  EXPECT_EQ(c.Command("AUTH hunter2"), "-WRONGPASS invalid username-password pair\r\n");
  EXPECT_EQ(c.Command("AUTH admin wrong"), "-WRONGPASS invalid username-password pair\r\n");
  EXPECT_EQ(c.Command("AUTH admin hunter2"), "+OK\r\n");
  EXPECT_EQ(c.Command("GET a"), "$-1\r\n");
  EXPECT_EQ(c.Command("AUTH admin nope"), "-WRONGPASS invalid username-password pair\r\n");
  EXPECT_EQ(c.Command("PING"), "-NOAUTH Authentication required\r\n");
  EXPECT_EQ(c.Command("QUIT"), "+OK\r\n");
  EXPECT_TRUE(c.last.close);

  Client plain;
  plain.persona = {{"authentication", "configured"}, {"password", "pw"}};
  EXPECT_EQ(plain.Command("AUTH pw"), "+OK\r\n");
  EXPECT_EQ(plain.Command("HELLO 2 AUTH default pw").substr(0, 4), "*14\r");
}

TEST(Redis, EventsOfCommands) {
  const struct {
    const char* command;
    const char* detection;
    const char* kind;
    const char* summary;
    const char* evidence;  // checked when set
  } rows[] = {
      {"GET a", "access.interaction", "administration", "Sent a command to the simulated Redis service", R"("GET" "a")"},
      {"AUTH pw", "access.authentication", "authentication", "Attempted to sign in to Redis",
       R"(AUTH username="default" password="pw")"},
      {"AUTH bob pw", "access.authentication", "authentication", "Attempted to sign in to Redis",
       R"(AUTH username="bob" password="pw")"},
      {"AUTH", "access.authentication", "authentication", "Attempted to sign in to Redis",
       "AUTH with invalid argument count"},
      {"HELLO 2 AUTH bob pw", "access.authentication", "authentication",
       "Attempted to sign in during a Redis handshake", R"(HELLO username="bob" password="pw")"},
      {"PING", "service.probe", "probe", "Requested Redis service information", R"("PING")"},
      {"INFO", "service.probe", "probe", "Requested Redis service information", nullptr},
      {"HELLO", "service.probe", "probe", "Requested Redis service information", nullptr},
      {"COMMAND", "service.probe", "probe", "Requested Redis service information", nullptr},
      {"DEBUG SLEEP 10", "risk.disruption", "administration", "Attempted to interrupt the Redis service", nullptr},
      {"DEBUG OBJECT a", "access.interaction", "administration", "Sent a command to the simulated Redis service", nullptr},
      {"FLUSHALL", "risk.disruption", "administration", "Attempted to clear or stop the simulated Redis service", nullptr},
      {"SHUTDOWN NOSAVE", "risk.disruption", "administration", "Attempted to clear or stop the simulated Redis service",
       nullptr},
      {"config set DIR /var/www", "risk.exploit", "administration", "Attempted to redirect Redis file persistence",
       R"("config" "set" "DIR" "/var/www")"},
      {"CONFIG SET dbfilename x.php", "risk.exploit", "administration", "Attempted to redirect Redis file persistence",
       nullptr},
      {"CONFIG SET masterauth s3cret", "access.interaction", "administration",
       "Sent a command to the simulated Redis service", R"(CONFIG SET masterauth password="s3cret")"},
      {"SLAVEOF 10.0.0.9 6379", "risk.exploit", "administration",
       "Attempted to configure Redis replication to another server", nullptr},
      {"REPLICAOF no one", "access.interaction", "administration", "Sent a command to the simulated Redis service",
       nullptr},
      {"MODULE LOAD /tmp/x.so", "risk.execution", "administration", "Attempted to load executable code into Redis",
       nullptr},
      {"EVAL \"return IO.popen('id')\" 0", "risk.execution", "administration",
       "Submitted a Redis script containing execution indicators", nullptr},
      {"EVAL \"return 1\" 0", "access.interaction", "administration", "Sent a command to the simulated Redis service",
       nullptr},
      {"SCRIPT LOAD \"os.execute('id')\"", "risk.execution", "administration",
       "Submitted a Redis script containing execution indicators", nullptr},
      {"script load \"return package.loadlib('/tmp/x.so', 'luaopen_x')\"", "risk.execution", "administration",
       "Submitted a Redis script containing execution indicators", nullptr},
      {"SCRIPT LOAD \"return 1\"", "access.interaction", "administration",
       "Sent a command to the simulated Redis service", nullptr},
      {"SCRIPT FLUSH", "access.interaction", "administration", "Sent a command to the simulated Redis service", nullptr},
  };
  for (const auto& r : rows) {
    Client c;
    c.Command(r.command);
    ASSERT_EQ(c.last.events.size(), 1u) << r.command;
    const sdk::Event& e = c.last.events[0];
    EXPECT_EQ(e.detection, r.detection) << r.command;
    EXPECT_EQ(e.kind, r.kind) << r.command;
    EXPECT_EQ(e.summary, r.summary) << r.command;
    EXPECT_FALSE(e.severity.empty()) << r.command;
    if (r.evidence) {
      EXPECT_EQ(e.evidence, r.evidence) << r.command;
    }
  }
}

TEST(Redis, EvidenceIsBounded) {
  Client c;
  c.Send(Resp({"SET", std::string(3000, 'k'), "v"}));
  EXPECT_EQ(c.last.events[0].evidence, "\"SET\" \"" + std::string(2048, 'k') + " [truncated]\" \"v\"");

  std::vector<std::string> args = {"MGET"};
  for (int i = 0; i < 8; ++i) args.push_back(std::string(2000, 'a' + i));
  c.Send(Resp(args));
  const std::string& evidence = c.last.events[0].evidence;
  EXPECT_EQ(evidence.size(), 12000u + 12u);
  EXPECT_TRUE(evidence.ends_with(" [truncated]"));
}

TEST(Redis, OversizedCredentialsCloseWithoutKeepingThem) {
  for (const std::vector<std::string>& command : {
           std::vector<std::string>{"AUTH", std::string(1025, 'p')},
           std::vector<std::string>{"AUTH", std::string(1025, 'u'), "p"},
           std::vector<std::string>{"HELLO", "2", "AUTH", "u", std::string(1025, 'p')},
           std::vector<std::string>{"CONFIG", "SET", "requirepass", std::string(1025, 'p')},
       }) {
    Client c;
    EXPECT_EQ(c.Send(Resp(command)), "-ERR credential field exceeds limit\r\n") << command[0];
    EXPECT_TRUE(c.last.close);
    ASSERT_EQ(c.last.events.size(), 1u);
    EXPECT_EQ(c.last.events[0].summary, "Sent oversized credentials to Redis");
    EXPECT_EQ(c.last.events[0].evidence, "Credential field exceeded 1024 bytes; values were not retained");
  }
  Client at_limit;
  EXPECT_EQ(at_limit.Send(Resp({"AUTH", std::string(1024, 'p')})), "+OK\r\n");
}

TEST(Redis, ProtocolErrorsAndLimitsCloseTheSession) {
  const std::string err = "-ERR protocol or session limit\r\n";
  const auto check = [&](Client& c, const std::string& reply, const std::string& reason) {
    EXPECT_EQ(c.last.data, reply) << reason;
    EXPECT_TRUE(c.last.close) << reason;
    ASSERT_FALSE(c.last.events.empty()) << reason;
    const sdk::Event& e = c.last.events.back();
    EXPECT_EQ(e.detection, "protocol.unsupported");
    EXPECT_EQ(e.kind, "protocol-error");
    EXPECT_EQ(e.summary, "Sent an unsupported or oversized Redis request");
    EXPECT_EQ(e.evidence, reason);
  };
  {
    Client c;
    std::string burst;
    for (int i = 0; i < 25; ++i) burst += "PING\r\n";
    c.Send(burst);
    std::string pongs;
    for (int i = 0; i < 24; ++i) pongs += "+PONG\r\n";
    check(c, pongs + err, "Command burst or session command limit exceeded");
    EXPECT_EQ(c.last.events.size(), 25u);
    EXPECT_EQ(c.last.state, "24");
  }
  {
    Client c;
    for (int i = 0; i < 120; ++i) ASSERT_EQ(c.Command("PING"), "+PONG\r\n");
    c.Command("PING");
    check(c, err, "Command burst or session command limit exceeded");
  }
  {
    Client c;
    ASSERT_EQ(c.Send(Resp({"SET", "k", std::string(4096, 'v')})), "+OK\r\n");
    std::vector<std::string> mget = {"MGET"};
    for (int i = 0; i < 16; ++i) mget.push_back("k");
    c.Send(Resp({"PING"}) + Resp(mget));
    check(c, "+PONG\r\n" + err, "Response burst limit exceeded");
  }
  {
    Client c;
    c.Send("*1\r\n:1\r\n");
    check(c, err, "Command arguments must be bulk strings");
  }
  {
    Client c;
    std::string partial = "*4\r\n";
    for (int i = 0; i < 3; ++i) partial += "$8192\r\n" + std::string(8192, 'a') + "\r\n";
    c.Send(partial);
    EXPECT_FALSE(c.last.close);
    c.Send(std::string(8192, 'a'));
    check(c, err, "Session limit exceeded");
  }
  {
    Client c;
    c.state = sdk::RawJSON(R"({"db":16})");
    c.Command("PING");
    check(c, err, "Session limit exceeded");
    c.state = sdk::RawJSON(R"({"unknown":1})");
    c.Command("PING");
    check(c, err, "Invalid session state");
    c.state = sdk::RawJSON("{\"buffer\":\"" + std::string(70000, 'A') + "\"}");
    c.Command("PING");
    check(c, err, "Invalid session state");
  }
  {
    Client c;
    sdk::Input in;
    in.kind = sdk::kCallAuth;
    c.last = Step(in);
    check(c, err, "Unsupported session input");
    in.kind = sdk::kCallData;
    in.abi = 2;
    c.last = Step(in);
    check(c, err, "Unsupported engine interface");
  }
}

TEST(Redis, StateIsTheCountAloneUntilTheSessionKeepsMore) {
  Client c;
  c.Command("PING");
  EXPECT_EQ(c.state, "1");
  c.Command("PING");
  EXPECT_EQ(c.state, "2");
  c.Command("SET a 1");
  EXPECT_EQ(c.state.front(), '{') << c.state;
  EXPECT_EQ(c.Command("GET a"), "$1\r\n1\r\n");
  c.Command("DEL a");
  EXPECT_EQ(c.state, "5");
  c.Command("SELECT 3");
  EXPECT_EQ(c.Command("DBSIZE"), ":0\r\n");
  EXPECT_EQ(c.state, R"({"db":3,"count":7})");
  // The count alone is read back strictly.
  for (const char* text : {"01", "1x", "1.0", "-1", "1e2", "1 ", "999999999999999999999"}) {
    Client bad;
    bad.state = sdk::RawJSON(text);
    EXPECT_EQ(bad.Command("PING"), "-ERR protocol or session limit\r\n") << text;
    ASSERT_EQ(bad.last.events.size(), 1u) << text;
    EXPECT_EQ(bad.last.events[0].evidence, "Invalid session state") << text;
  }
  Client full;
  full.state = sdk::RawJSON("120");
  EXPECT_EQ(full.Command("PING"), "-ERR protocol or session limit\r\n");
  Client zero;
  zero.state = sdk::RawJSON("0");
  EXPECT_EQ(zero.Command("PING"), "+PONG\r\n");
  EXPECT_EQ(zero.state, "1");
}

TEST(Redis, ConnectAndTestCallsAnswerNothing) {
  for (const char* kind : {sdk::kCallConnect, sdk::kCallTest}) {
    sdk::Input in;
    in.kind = kind;
    const sdk::Output out = Step(in);
    EXPECT_TRUE(out.data.empty());
    EXPECT_TRUE(out.events.empty());
    EXPECT_FALSE(out.close);
  }
}

TEST(Redis, CommandsSplitAcrossCallsWait) {
  Client c;
  const std::string set = Resp({"SET", "a", "1"});
  EXPECT_EQ(c.Send(set.substr(0, 10)), "");
  EXPECT_TRUE(c.last.events.empty());
  EXPECT_EQ(c.Send(set.substr(10) + "GE"), "+OK\r\n");
  EXPECT_EQ(c.Send("T a\r\n"), "$1\r\n1\r\n");
}

}  // namespace
}  // namespace redis
