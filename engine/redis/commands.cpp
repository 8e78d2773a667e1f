#include "redis/commands.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "redis/codec.h"
#include "sdk/clock.h"
#include "sdk/encoding.h"
#include "sdk/text.h"

namespace redis {
namespace {

constexpr size_t kMaxCredential = 1024;
constexpr size_t kMaxEvidenceArg = 2048;
constexpr size_t kMaxEvidence = 12000;
constexpr std::string_view kTruncated = " [truncated]";

constexpr std::string_view kWrongArgs = "ERR wrong number of arguments";
constexpr std::string_view kUnavailable = "ERR operation unavailable";
constexpr std::string_view kNotInteger = "ERR value is not an integer or out of range";
constexpr std::string_view kBadExpire = "ERR invalid expire time";
constexpr std::string_view kSyntax = "ERR syntax error";
constexpr std::string_view kOOM = "OOM command not allowed when used memory > 'maxmemory'.";

// A decimal integer in the strict form: an optional minus sign and digits, no sign or blank
// around them.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 20 || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool Configured(const Call& c) { return c.in.persona.Get("authentication") == "configured"; }

// The evidence of a command: each argument quoted, long ones cut.
std::string Evidence(const Args& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    std::string q;
    if (args[i].size() > kMaxEvidenceArg) {
      q = sdk::Quote(std::string_view(args[i]).substr(0, kMaxEvidenceArg));
      q.insert(q.size() - 1, kTruncated);
    } else {
      q = sdk::Quote(args[i]);
    }
    if (out.empty()) {
      out = std::move(q);
    } else {
      out += q;
    }
    if (out.size() > kMaxEvidence) {
      out.resize(kMaxEvidence);
      out += kTruncated;
      break;
    }
  }
  return out;
}

std::string Credentials(std::string_view command, std::string_view user, std::string_view password) {
  return std::string(command) + " username=" + sdk::Quote(user) + " password=" + sdk::Quote(password);
}

bool HelloWithAuth(const Args& a) { return a.size() >= 5 && sdk::ToLower(a[2]) == "auth"; }

bool ConfigSet(const Args& a, std::string_view param) {
  return a.size() >= 3 && sdk::ToLower(a[1]) == "set" && sdk::ToLower(a[2]) == param;
}

bool ConfigSetSecret(const Args& a) { return a.size() == 4 && (ConfigSet(a, "requirepass") || ConfigSet(a, "masterauth")); }

// The one event a dispatched command raises.
sdk::Event CommandEvent(const Args& a, std::string_view name) {
  const std::string sub_text = a.size() > 1 ? sdk::ToLower(a[1]) : std::string();
  const std::string_view sub = sub_text;
  const auto event = [&](std::string_view detection, std::string_view kind, std::string_view summary,
                         std::string evidence) { return sdk::NewEvent(detection, kind, summary, evidence); };
  if (name == "auth") {
    std::string evidence = "AUTH with invalid argument count";
    if (a.size() == 2) evidence = Credentials("AUTH", "default", a[1]);
    if (a.size() == 3) evidence = Credentials("AUTH", a[1], a[2]);
    return event("access.authentication", "authentication", "Attempted to sign in to Redis", evidence);
  }
  if (name == "hello" && HelloWithAuth(a)) {
    return event("access.authentication", "authentication", "Attempted to sign in during a Redis handshake",
                 Credentials("HELLO", a[3], a[4]));
  }
  if (name == "ping" || name == "echo" || name == "info" || name == "hello" || name == "command") {
    return event("service.probe", "probe", "Requested Redis service information", Evidence(a));
  }
  if (name == "debug" && (sub == "segfault" || sub == "sleep")) {
    return event("risk.disruption", "administration", "Attempted to interrupt the Redis service", Evidence(a));
  }
  if (name == "flushall" || name == "flushdb" || name == "shutdown") {
    return event("risk.disruption", "administration", "Attempted to clear or stop the simulated Redis service",
                 Evidence(a));
  }
  if (name == "config" && (ConfigSet(a, "dir") || ConfigSet(a, "dbfilename"))) {
    return event("risk.exploit", "administration", "Attempted to redirect Redis file persistence", Evidence(a));
  }
  if ((name == "slaveof" || name == "replicaof") && a.size() > 1 && sub != "no") {
    return event("risk.exploit", "administration", "Attempted to configure Redis replication to another server",
                 Evidence(a));
  }
  if (name == "module" && sub == "load") {
    return event("risk.execution", "administration", "Attempted to load executable code into Redis", Evidence(a));
  }
  // A script is rated by what it reaches for, whether it runs at once or is loaded to run later.
  if (name == "eval" || name == "evalsha" || name == "function" || (name == "script" && sub == "load")) {
    for (size_t i = 1; i < a.size(); ++i) {
      const std::string arg = sdk::ToLower(a[i]);
      for (std::string_view marker : {"os.execute", "io.popen", "package.loadlib"}) {
        if (arg.find(marker) != std::string::npos) {
          return event("risk.execution", "administration", "Submitted a Redis script containing execution indicators",
                       Evidence(a));
        }
      }
    }
  }
  std::string evidence = Evidence(a);
  if (name == "config" && ConfigSetSecret(a)) evidence = "CONFIG SET " + sdk::ToLower(a[2]) + " password=" + sdk::Quote(a[3]);
  return event("access.interaction", "administration", "Sent a command to the simulated Redis service", evidence);
}

// The credential fields of a command, for the size check.
std::vector<std::string_view> CredentialFields(const Args& a, std::string_view name) {
  if (name == "auth") return {a.begin() + 1, a.end()};
  if (name == "hello" && HelloWithAuth(a)) return {a[3], a[4]};
  if (name == "config" && ConfigSetSecret(a)) return {a[3]};
  return {};
}

// --- the keyspace ---

Entry* Find(Call& c, std::string_view key) {
  auto it = c.state.keys.find(KeyID(c.state.db, key));
  return it == c.state.keys.end() ? nullptr : &it->second;
}

// Stores value under key (keeping or replacing the expiry); false when a store limit refuses it.
bool Store(Call& c, std::string_view key, std::string_view value, int64_t expires, bool keep_expiry) {
  if (key.size() > kMaxKey || value.size() > kMaxValue) return false;
  const std::string id = KeyID(c.state.db, key);
  size_t total = key.size() + value.size();
  for (const auto& [k, e] : c.state.keys) {
    if (k != id) total += e.key.size() + e.value.size();
  }
  auto it = c.state.keys.find(id);
  if (total > kMaxStoreBytes || (it == c.state.keys.end() && c.state.keys.size() >= kMaxKeys)) return false;
  Entry& e = c.state.keys[id];
  if (!keep_expiry || it == c.state.keys.end()) e.expires = expires;
  e.key = sdk::Bytes(key);
  e.value = sdk::Bytes(value);
  e.db = c.state.db;
  return true;
}

// now + amount in the given unit as an expiry time; false for a time that is not a positive
// integer or that overflows.
bool ExpiryAt(const Call& c, std::string_view amount, int64_t unit_ms, bool allow_nonpositive, int64_t& at) {
  int64_t n;
  if (!ParseInt(amount, n)) return false;
  if (n <= 0) {
    at = 0;
    return allow_nonpositive;
  }
  if (n > (std::numeric_limits<int64_t>::max() - c.now_ms) / unit_ms) return false;
  at = c.now_ms + n * unit_ms;
  return true;
}

// --- replies ---

// The first reply of a call becomes the call's text, without a copy.
void Reply(Call& c, std::string r) {
  if (c.reply.empty()) {
    c.reply = std::move(r);
  } else {
    c.reply += r;
  }
}
void Fail(Call& c, std::string_view message) { c.reply += Error(message); }

void SignIn(Call& c, std::string_view user, std::string_view password) {
  if (!Configured(c)) {
    c.state.authenticated = true;
    return Reply(c, Simple("OK"));
  }
  std::string_view want = c.in.persona.Get("username");
  if (want.empty()) want = "default";
  // Both comparisons run, so that the time does not tell which part was wrong.
  const bool user_ok = ConstantTimeEqual(user, want);
  const bool password_ok = ConstantTimeEqual(password, c.in.persona.Get("password"));
  const bool ok = user_ok && password_ok;
  c.state.authenticated = ok;
  if (!ok) return Fail(c, "WRONGPASS invalid username-password pair");
  Reply(c, Simple("OK"));
}

void Auth(Call& c, const Args& a) {
  if (a.size() == 2) return SignIn(c, "default", a[1]);
  if (a.size() == 3) return SignIn(c, a[1], a[2]);
  Fail(c, kWrongArgs);
}

// The connection's number, the same for every command of the session.
int64_t ClientID(Call& c) {
  if (c.state.clientId == 0) c.state.clientId = sdk::ConnectionNumber(c.in);
  return c.state.clientId;
}

void Hello(Call& c, const Args& a) {
  if (a.size() >= 2 && a[1] != "2") return Fail(c, "NOPROTO unsupported protocol version");
  if (a.size() > 2) {
    if (a.size() != 5 || sdk::ToLower(a[2]) != "auth") return Fail(c, "ERR HELLO options not supported");
    const size_t before = c.reply.size();
    SignIn(c, a[3], a[4]);
    if (!c.state.authenticated) return;
    c.reply.resize(before);
  }
  std::string r = ArrayHeader(14);
  for (std::string_view s : {"server", "redis", "version", "6.2.14", "proto"}) r += Bulk(s);
  r += Integer(2) + Bulk("id") + Integer(ClientID(c));
  for (std::string_view s : {"mode", "standalone", "role", "master", "modules"}) r += Bulk(s);
  r += ArrayHeader(0);
  Reply(c, r);
}

void Info(Call& c, const Args& a) {
  const std::string section = a.size() > 1 ? sdk::ToLower(a[1]) : "default";
  const bool all = section == "all" || section == "default";
  std::string text;
  const auto add = [&](const std::string& s) {
    if (!text.empty()) text += "\r\n";
    text += s;
  };
  if (all || section == "server") {
    add("# Server\r\nredis_version:6.2.14\r\nredis_mode:standalone\r\nos:Linux\r\narch_bits:64\r\n");
  }
  if (all || section == "replication") add("# Replication\r\nrole:master\r\nconnected_slaves:0\r\n");
  if (all || section == "keyspace") {
    std::string keyspace = "# Keyspace\r\n";
    for (int64_t db = 0; db < kDatabases; ++db) {
      size_t n = 0;
      for (const auto& [id, e] : c.state.keys) n += e.db == db;
      if (n > 0) keyspace += "db" + std::to_string(db) + ":keys=" + std::to_string(n) + ",expires=0,avg_ttl=0\r\n";
    }
    add(keyspace);
  }
  Reply(c, Bulk(text));
}

void Select(Call& c, const Args& a) {
  int64_t db;
  if (!ParseInt(a[1], db) || db < 0 || db >= kDatabases) return Fail(c, "ERR DB index is out of range");
  c.state.db = db;
  Reply(c, Simple("OK"));
}

void Get(Call& c, const Args& a) {
  const Entry* e = Find(c, a[1]);
  Reply(c, e ? Bulk(e->value) : std::string(kNull));
}

void MGet(Call& c, const Args& a) {
  std::string r = ArrayHeader(a.size() - 1);
  for (size_t i = 1; i < a.size(); ++i) {
    const Entry* e = Find(c, a[i]);
    r += e ? Bulk(e->value) : std::string(kNull);
  }
  Reply(c, r);
}

void Set(Call& c, const Args& a) {
  bool nx = false, xx = false, timed = false;
  int64_t expires = 0;
  for (size_t i = 3; i < a.size(); ++i) {
    const std::string opt = sdk::ToLower(a[i]);
    if (opt == "nx" && !xx) {
      nx = true;
    } else if (opt == "xx" && !nx) {
      xx = true;
    } else if ((opt == "ex" || opt == "px") && !timed && i + 1 < a.size()) {
      if (!ExpiryAt(c, a[++i], opt == "ex" ? 1000 : 1, false, expires)) return Fail(c, kBadExpire);
      timed = true;
    } else {
      return Fail(c, kSyntax);
    }
  }
  const bool exists = Find(c, a[1]) != nullptr;
  if ((nx && exists) || (xx && !exists)) return Reply(c, std::string(kNull));
  if (!Store(c, a[1], a[2], expires, false)) return Fail(c, kOOM);
  Reply(c, Simple("OK"));
}

void Del(Call& c, const Args& a) {
  int64_t n = 0;
  for (size_t i = 1; i < a.size(); ++i) n += static_cast<int64_t>(c.state.keys.erase(KeyID(c.state.db, a[i])));
  Reply(c, Integer(n));
}

void Exists(Call& c, const Args& a) {
  int64_t n = 0;
  for (size_t i = 1; i < a.size(); ++i) n += Find(c, a[i]) != nullptr;
  Reply(c, Integer(n));
}

void IncrBy(Call& c, std::string_view key, int64_t by) {
  int64_t value = 0;
  if (const Entry* e = Find(c, key); e && !ParseInt(e->value, value)) return Fail(c, kNotInteger);
  if ((by > 0 && value > std::numeric_limits<int64_t>::max() - by) ||
      (by < 0 && value < std::numeric_limits<int64_t>::min() - by)) {
    return Fail(c, "ERR increment or decrement would overflow");
  }
  value += by;
  if (!Store(c, key, std::to_string(value), 0, true)) return Fail(c, kOOM);
  Reply(c, Integer(value));
}

void Incr(Call& c, const Args& a) { IncrBy(c, a[1], 1); }
void Decr(Call& c, const Args& a) { IncrBy(c, a[1], -1); }

void IncrByArg(Call& c, const Args& a) {
  int64_t by;
  if (!ParseInt(a[2], by)) return Fail(c, kNotInteger);
  IncrBy(c, a[1], by);
}

void DecrByArg(Call& c, const Args& a) {
  int64_t by;
  if (!ParseInt(a[2], by) || by == std::numeric_limits<int64_t>::min()) return Fail(c, kNotInteger);
  IncrBy(c, a[1], -by);
}

void TTLIn(Call& c, const Args& a, bool millis) {
  const Entry* e = Find(c, a[1]);
  if (!e) return Reply(c, Integer(-2));
  if (e->expires == 0) return Reply(c, Integer(-1));
  const int64_t left = e->expires > c.now_ms ? e->expires - c.now_ms : 0;
  Reply(c, Integer(millis ? left : (left + 500) / 1000));
}

void TTL(Call& c, const Args& a) { TTLIn(c, a, false); }
void PTTL(Call& c, const Args& a) { TTLIn(c, a, true); }

void ExpireIn(Call& c, const Args& a, int64_t unit_ms) {
  int64_t at;
  if (!ExpiryAt(c, a[2], unit_ms, true, at)) return Fail(c, kBadExpire);
  Entry* e = Find(c, a[1]);
  if (!e) return Reply(c, Integer(0));
  // A time already past removes the key, as an expiry that has run out would.
  if (at == 0) {
    c.state.keys.erase(KeyID(c.state.db, a[1]));
  } else {
    e->expires = at;
  }
  Reply(c, Integer(1));
}

void Expire(Call& c, const Args& a) { ExpireIn(c, a, 1000); }
void PExpire(Call& c, const Args& a) { ExpireIn(c, a, 1); }

void Persist(Call& c, const Args& a) {
  Entry* e = Find(c, a[1]);
  const bool had = e && e->expires != 0;
  if (had) e->expires = 0;
  Reply(c, Integer(had ? 1 : 0));
}

void Type(Call& c, const Args& a) { Reply(c, Simple(Find(c, a[1]) ? "string" : "none")); }

void StrLen(Call& c, const Args& a) {
  const Entry* e = Find(c, a[1]);
  Reply(c, Integer(e ? static_cast<int64_t>(e->value.size()) : 0));
}

void Keys(Call& c, const Args& a) {
  if (a[1] != "*") return Fail(c, "ERR only wildcard key enumeration supported");
  std::vector<const Entry*> found;
  for (const auto& [id, e] : c.state.keys) {
    if (e.db == c.state.db) found.push_back(&e);
  }
  std::string r = ArrayHeader(found.size());
  for (const Entry* e : found) r += Bulk(e->key);
  Reply(c, r);
}

void DBSize(Call& c, const Args&) {
  int64_t n = 0;
  for (const auto& [id, e] : c.state.keys) n += e.db == c.state.db;
  Reply(c, Integer(n));
}

bool FlushMode(const Args& a) {
  if (a.size() == 1) return true;
  const std::string mode = sdk::ToLower(a[1]);
  return mode == "sync" || mode == "async";
}

void FlushDB(Call& c, const Args& a) {
  if (!FlushMode(a)) return Fail(c, kSyntax);
  std::erase_if(c.state.keys, [&](const auto& kv) { return kv.second.db == c.state.db; });
  Reply(c, Simple("OK"));
}

void FlushAll(Call& c, const Args& a) {
  if (!FlushMode(a)) return Fail(c, kSyntax);
  c.state.keys.clear();
  Reply(c, Simple("OK"));
}

void Client(Call& c, const Args& a) {
  const std::string sub = sdk::ToLower(a[1]);
  if (sub == "id" && a.size() == 2) return Reply(c, Integer(ClientID(c)));
  if (sub == "getname" && a.size() == 2) {
    return Reply(c, c.state.clientName.empty() ? std::string(kNull) : Bulk(c.state.clientName));
  }
  if (sub == "setname" && a.size() == 3) {
    for (unsigned char ch : a[2]) {
      if (ch <= ' ' || ch >= 127) return Fail(c, "ERR invalid client name");
    }
    c.state.clientName = a[2];
    return Reply(c, Simple("OK"));
  }
  if (sub == "setinfo") return Reply(c, Simple("OK"));
  if (sub == "id" || sub == "getname" || sub == "setname") return Fail(c, kWrongArgs);
  Fail(c, "ERR unknown CLIENT subcommand");
}

void Config(Call& c, const Args& a) {
  if (ConfigSetSecret(a)) return Reply(c, Simple("OK"));
  Fail(c, kUnavailable);
}

void Quit(Call& c, const Args&) {
  Reply(c, Simple("OK"));
  c.close = true;
}

void Ping(Call& c, const Args& a) { Reply(c, a.size() == 1 ? Simple("PONG") : Bulk(a[1])); }
void Echo(Call& c, const Args& a) { Reply(c, Bulk(a[1])); }
void Introspection(Call& c, const Args&) { Fail(c, "ERR command introspection unavailable"); }
void Unavailable(Call& c, const Args&) { Fail(c, kUnavailable); }

struct Command {
  std::string_view name;
  size_t min_args;  // the command included
  size_t max_args;  // 0: no upper bound
  void (*run)(Call&, const Args&);
};

constexpr Command kCommands[] = {
    {"ping", 1, 2, Ping},
    {"echo", 2, 2, Echo},
    {"quit", 1, 0, Quit},
    {"auth", 1, 0, Auth},
    {"hello", 1, 0, Hello},
    {"info", 1, 2, Info},
    {"select", 2, 2, Select},
    {"get", 2, 2, Get},
    {"mget", 2, 0, MGet},
    {"set", 3, 0, Set},
    {"del", 2, 0, Del},
    {"exists", 2, 0, Exists},
    {"incr", 2, 2, Incr},
    {"decr", 2, 2, Decr},
    {"incrby", 3, 3, IncrByArg},
    {"decrby", 3, 3, DecrByArg},
    {"ttl", 2, 2, TTL},
    {"pttl", 2, 2, PTTL},
    {"expire", 3, 3, Expire},
    {"pexpire", 3, 3, PExpire},
    {"persist", 2, 2, Persist},
    {"type", 2, 2, Type},
    {"strlen", 2, 2, StrLen},
    {"keys", 2, 2, Keys},
    {"dbsize", 1, 1, DBSize},
    {"flushdb", 1, 2, FlushDB},
    {"flushall", 1, 2, FlushAll},
    {"client", 2, 0, Client},
    {"command", 1, 0, Introspection},
    {"config", 1, 0, Config},
    {"eval", 1, 0, Unavailable},
    {"evalsha", 1, 0, Unavailable},
    {"script", 1, 0, Unavailable},
    {"function", 1, 0, Unavailable},
    {"module", 1, 0, Unavailable},
    {"debug", 1, 0, Unavailable},
    {"save", 1, 0, Unavailable},
    {"bgsave", 1, 0, Unavailable},
    {"bgrewriteaof", 1, 0, Unavailable},
    {"slaveof", 1, 0, Unavailable},
    {"replicaof", 1, 0, Unavailable},
    {"migrate", 1, 0, Unavailable},
    {"shutdown", 1, 0, Unavailable},
};

}  // namespace

std::string KeyID(int64_t db, std::string_view key) { return std::to_string(db) + ":" + sdk::Base64Encode(key); }

void Dispatch(Call& c, const Args& args) {
  const std::string lower = sdk::ToLower(args[0]);
  const std::string_view name = lower;
  for (std::string_view field : CredentialFields(args, name)) {
    if (field.size() > kMaxCredential) {
      // The oversized values are neither answered nor kept: this event stands in for the
      // command's own, whose evidence would carry them.
      Fail(c, "ERR credential field exceeds limit");
      c.events.push_back(sdk::NewEvent("access.authentication", "authentication", "Sent oversized credentials to Redis",
                                       "Credential field exceeded 1024 bytes; values were not retained"));
      c.close = true;
      return;
    }
  }
  c.events.push_back(CommandEvent(args, name));
  if (Configured(c) && !c.state.authenticated && name != "auth" && name != "quit") {
    return Fail(c, "NOAUTH Authentication required");
  }
  for (const Command& cmd : kCommands) {
    if (cmd.name != name) continue;
    if (args.size() < cmd.min_args || (cmd.max_args != 0 && args.size() > cmd.max_args)) return Fail(c, kWrongArgs);
    return cmd.run(c, args);
  }
  Fail(c, "ERR unknown command");
}

}  // namespace redis
