#include "mqtt/packets.h"

#include <algorithm>

#include "mqtt/topics.h"
#include "sdk/encoding.h"
#include "sdk/event.h"
#include "sdk/text.h"

namespace mqtt {

void Broker::Record(std::string_view kind, std::string_view summary, std::string evidence, std::string_view severity) {
  out.events.push_back(sdk::Classify(
      false, sdk::Event{"", std::string(kind), std::string(summary), std::move(evidence), std::string(severity)}));
}

void Broker::Fail(std::string_view reason) {
  Record("protocol-error", "Sent an unsupported or malformed MQTT packet", std::string(reason), "info");
  out.close = true;
}

namespace {

// Output the broker allows itself in one call, below the worker's limit of 64 KiB.
constexpr size_t kMaxCallOutput = 65536;
constexpr size_t kMaxClientID = 128;
constexpr size_t kMaxPending = 32;
constexpr size_t kMaxFiltersPerPacket = 16;
constexpr size_t kMaxSubscriptions = 32;
constexpr size_t kPayloadShown = 2048;

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len, ++n) sdk::DecodeRune(s, i, len);
  return n;
}

std::string Bool(bool v) { return v ? "true" : "false"; }

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += '\n';
    out += items[i];
  }
  return out;
}

void Connack(Broker& b, uint8_t code) { b.Send(std::string{0x20, 0x02, 0x00, static_cast<char>(code)}); }

void Connect(Broker& b, const Packet& p) {
  if (b.st.connected) return b.Fail("Duplicate CONNECT");
  Reader r(p.body);
  const auto name = r.Text();
  if (!name || *name != "MQTT") return b.Fail("Expected MQTT protocol name");
  const auto level = r.Byte();
  if (!level) return b.Fail("Expected MQTT protocol name");
  if (*level != 4) {
    Connack(b, 0x01);
    b.Record("negotiation", "Requested an unsupported MQTT version", "protocol level=" + std::to_string(*level), "low");
    b.out.close = true;
    return;
  }
  const auto flags = r.Byte();
  const auto keep_alive = r.Uint16();
  if (!flags || !keep_alive) return b.Fail("Invalid CONNECT flags");
  const bool clean = *flags & 0x02, will = *flags & 0x04, will_retain = *flags & 0x20;
  const bool has_password = *flags & 0x40, has_user = *flags & 0x80;
  const int will_qos = (*flags >> 3) & 0x03;
  if ((*flags & 0x01) || (!will && (will_qos != 0 || will_retain)) || will_qos == 3 || (has_password && !has_user)) {
    return b.Fail("Invalid CONNECT flags");
  }
  const auto client = r.Text();
  if (!client || CountRunes(*client) > kMaxClientID) return b.Fail("Invalid client identifier");
  if (will) {
    const auto topic = r.Text();
    if (!topic || HasWildcard(*topic)) return b.Fail("Invalid will topic");
    if (!r.Binary()) return b.Fail("Invalid will payload");
  }
  std::string_view user, password;
  if (has_user) {
    const auto u = r.Text();
    if (!u) return b.Fail("Invalid username");
    user = *u;
  }
  if (has_password) {
    const auto pw = r.Binary();
    if (!pw) return b.Fail("Invalid password field");
    password = *pw;
  }
  if (!r.Empty()) return b.Fail("Unexpected CONNECT trailing bytes");
  if (client->empty() && !clean) {
    Connack(b, 0x02);
    b.out.close = true;
    return;
  }
  b.st.connected = true;
  b.st.client = std::string(*client);
  Connack(b, 0x00);
  std::string evidence = "MQTT 3.1.1 CONNECT client=" + sdk::Quote(*client) + " username=" + sdk::Quote(user) +
                         " clean_session=" + Bool(clean);
  if (has_password) evidence += " password=" + sdk::Quote(password);
  b.Record("authentication", "Connected to the simulated MQTT broker", std::move(evidence), "medium");
}

void Publish(Broker& b, const Packet& p) {
  const int qos = (p.flags >> 1) & 0x03;
  const bool dup = p.flags & 0x08, retain = p.flags & 0x01;
  if (qos == 3 || (qos == 0 && dup)) return b.Fail("Invalid PUBLISH QoS flags");
  Reader r(p.body);
  const auto topic = r.Text();
  if (!topic || topic->empty() || HasWildcard(*topic)) return b.Fail("Invalid publish topic");
  uint16_t id = 0;
  if (qos > 0) {
    const auto pid = r.Uint16();
    if (!pid) return b.Fail("Missing packet identifier");
    if (*pid == 0) return b.Fail("Packet identifier must be nonzero");
    id = *pid;
  }
  const std::string key = std::to_string(id);
  if (qos == 2 && !b.st.pending.contains(key) && b.st.pending.size() >= kMaxPending) {
    return b.Fail("Too many pending QoS 2 packets");
  }
  const std::string_view payload = r.Rest();
  b.Record("publish", "Published a message to the simulated MQTT broker",
           "PUBLISH topic=" + sdk::Quote(*topic) + " qos=" + std::to_string(qos) + " retained=" + Bool(retain) +
               " payload_bytes=" + std::to_string(payload.size()) + "\n" +
               sdk::ToValidUTF8(payload.substr(0, kPayloadShown)),
           "medium");
  if (qos == 1) b.Send("\x40\x02" + Uint16Bytes(id));
  if (qos == 2) {
    b.st.pending[key] = true;
    b.Send("\x50\x02" + Uint16Bytes(id));
  }
}

void Pubrel(Broker& b, const Packet& p) {
  Reader r(p.body);
  const auto id = r.Uint16();
  if (!id || *id == 0 || !r.Empty()) return b.Fail("Invalid PUBREL");
  b.st.pending.erase(std::to_string(*id));
  b.Send("\x70\x02" + Uint16Bytes(*id));
}

// The persona's status topic when it can be published: a topic name of 1-1024 bytes.
std::string_view StatusTopic(const sdk::Input& in) {
  const std::string_view topic = in.persona.Get("statusTopic");
  if (topic.empty() || topic.size() > kMaxText || HasWildcard(topic)) return {};
  return topic;
}

void Subscribe(Broker& b, const Packet& p) {
  Reader r(p.body);
  const auto id = r.Uint16();
  if (!id || *id == 0 || r.Empty()) return b.Fail("Invalid subscription packet");
  std::vector<std::string> filters;
  while (!r.Empty()) {
    if (filters.size() == kMaxFiltersPerPacket) return b.Fail("Subscription topic limit exceeded");
    const auto filter = r.Text();
    if (!filter || !ValidFilter(*filter)) return b.Fail("Invalid topic filter");
    const auto qos = r.Byte();
    if (!qos || *qos > 2) return b.Fail("Invalid requested QoS");
    filters.emplace_back(*filter);
  }
  std::vector<std::string> subscriptions = b.st.subscriptions;
  for (const std::string& f : filters) {
    if (std::find(subscriptions.begin(), subscriptions.end(), f) == subscriptions.end()) subscriptions.push_back(f);
  }
  if (subscriptions.size() > kMaxSubscriptions) return b.Fail("Subscription limit exceeded");
  b.st.subscriptions = std::move(subscriptions);

  b.Send(EncodePacket(0x90, Uint16Bytes(*id) + std::string(filters.size(), '\0')));
  const std::string_view topic = StatusTopic(b.in);
  if (!topic.empty()) {
    const std::string status =
        EncodePacket(0x31, Uint16Bytes(static_cast<uint16_t>(topic.size())) + std::string(topic) +
                               std::string(b.in.persona.Get("statusValue")));
    for (const std::string& f : filters) {
      // A large status value repeated for many filters could overrun the call's output.
      if (Matches(f, topic) && b.out.data.size() + status.size() <= kMaxCallOutput) b.Send(status);
    }
  }
  b.Record("subscription", "Subscribed to topics on the simulated MQTT broker", Join(filters), "medium");
}

void Unsubscribe(Broker& b, const Packet& p) {
  Reader r(p.body);
  const auto id = r.Uint16();
  if (!id || *id == 0 || r.Empty()) return b.Fail("Invalid subscription packet");
  std::vector<std::string> filters;
  while (!r.Empty()) {
    const auto filter = r.Text();
    if (!filter || !ValidFilter(*filter)) return b.Fail("Invalid topic filter");
    filters.emplace_back(*filter);
  }
  auto& subs = b.st.subscriptions;
  for (const std::string& f : filters) subs.erase(std::remove(subs.begin(), subs.end(), f), subs.end());
  b.Send("\xB0\x02" + Uint16Bytes(*id));
  b.Record("subscription", "Unsubscribed from MQTT topics", Join(filters), "low");
}

void Pingreq(Broker& b, const Packet& p) {
  if (!p.body.empty()) return b.Fail("Invalid PINGREQ");
  b.Send(std::string("\xD0\x00", 2));
}

void Disconnect(Broker& b, const Packet& p) {
  if (!p.body.empty()) return b.Fail("Invalid DISCONNECT");
  b.out.close = true;
}

constexpr PacketHandler kHandlers[] = {
    {kConnect, 0, Connect},       {kPublish, -1, Publish}, {kPubrel, 2, Pubrel},         {kSubscribe, 2, Subscribe},
    {kUnsubscribe, 2, Unsubscribe}, {kPingreq, 0, Pingreq}, {kDisconnect, 0, Disconnect},
};

}  // namespace

const PacketHandler* FindHandler(uint8_t type) {
  for (const PacketHandler& h : kHandlers) {
    if (h.type == type) return &h;
  }
  return nullptr;
}

}  // namespace mqtt
