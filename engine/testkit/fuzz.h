// The session driver of the protocol engines' fuzz targets (libFuzzer). The fuzzer's bytes become
// one session: the first byte chooses the persona's sign-in policy, the size of the client's
// chunks and how data-connection requests are answered; the rest is what the client sends. Every
// call goes through the engine's JSON call glue, and an Output that breaks a promise the worker
// checks traps, which the fuzzer reports as a crash.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/engine.h"
#include "sdk/event.h"
#include "sdk/json.h"
#include "sdk/text.h"

namespace testkit::fuzz {

inline void Require(bool ok) {
  if (!ok) __builtin_trap();
}

inline bool LowerName(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// One call through the call glue.
inline sdk::Output CheckedCall(sdk::Step step, const sdk::Input& in) {
  const auto text = sdk::RunCall(sdk::json::Encode(in), step);
  Require(text.has_value());
  sdk::Output out;
  Require(static_cast<bool>(sdk::json::Decode(*text, out)));
  Require(out.events.size() <= sdk::kMaxOutputEvents && out.data.size() <= 65536 && out.state.size() <= 65536);
  for (const sdk::Event& e : out.events) {
    Require(sdk::IsRule(e.detection) && sdk::SeverityRank(e.severity) > 0 && LowerName(e.kind));
    Require(!e.summary.empty() && e.summary.size() <= 512 && e.evidence.size() <= 32768);
    Require(!e.detection.starts_with("risk.") || !sdk::TrimSpace(e.evidence).empty());
  }
  if (out.passive) {
    const std::string& action = out.passive->action;
    Require(action == "listen" || action == "send" || action == "receive" || action == "close");
    Require(out.passive->data.size() <= 16384 && (action == "send" || out.passive->data.empty()) && !out.close);
  }
  return out;
}

// What the host might answer to a data-connection request: a channel, a failure, an IPv6
// channel, or an address the engine must refuse.
inline sdk::PassiveResult Answer(const sdk::PassiveRequest& req, unsigned variant) {
  sdk::PassiveResult r;
  switch (variant % 4) {
    case 0:
      if (req.action == "listen") r.address = "127.0.0.1:40001";
      if (req.action == "receive") {
        r.bytes = 5;
        r.sha256 = std::string(64, 'a');
      }
      break;
    case 1: r.error = "Data connection unavailable"; break;
    case 2: r.address = "[::1]:40002"; break;
    default: r.address = req.action == "listen" ? "127.0.0.1:80" : "no-port"; break;
  }
  return r;
}

// One session of at most 128 calls, as the worker runs it.
inline void RunSession(const uint8_t* data, size_t size, sdk::Step step, sdk::StringMap persona = {}) {
  if (size == 0) return;
  const uint8_t flags = data[0];
  if (flags & 1) {
    persona["authentication"] = "configured";
    persona["username"] = "admin";
    persona["password"] = "secret";
  }
  static constexpr size_t kChunks[] = {1, 2, 3, 7, 16, 64, 512, 8192};
  const size_t chunk = kChunks[(flags >> 1) & 7];
  unsigned variant = flags >> 4;
  sdk::Input in;
  in.kind = sdk::kCallConnect;
  in.persona = persona;
  size_t pos = 1;
  for (int calls = 0; calls < 128; ++calls) {
    const sdk::Output out = CheckedCall(step, in);
    if (out.close) return;
    sdk::Input next;
    next.persona = persona;
    next.state = out.state;
    if (out.passive) {
      next.kind = sdk::kCallPassiveResult;
      next.passive = Answer(*out.passive, variant++);
    } else {
      if (pos >= size) return;
      const size_t n = std::min(chunk, size - pos);
      next.kind = sdk::kCallData;
      next.data.assign(reinterpret_cast<const char*>(data + pos), n);
      pos += n;
    }
    in = std::move(next);
  }
}

// One datagram call; the answer must also keep the host's datagram bounds.
inline void RunDatagram(const uint8_t* data, size_t size, sdk::Step step, sdk::StringMap persona = {}) {
  sdk::Input in;
  in.kind = sdk::kCallDatagram;
  in.persona = std::move(persona);
  in.data.assign(reinterpret_cast<const char*>(data), size);
  const sdk::Output out = CheckedCall(step, in);
  Require(!out.passive && out.events.size() <= 4 && out.data.size() <= std::min<size_t>(1200, 4 * size));
}

}  // namespace testkit::fuzz

namespace testkit {

// bytes as two data calls of one session, cut at cut, so that the state the first call writes
// is read by the second; every Output must keep the worker's promises.
inline void TwoCalls(sdk::Step step, sdk::Input in, std::string_view bytes, size_t cut) {
  in.kind = sdk::kCallData;
  in.data = std::string(bytes.substr(0, cut));
  const sdk::Output out = fuzz::CheckedCall(step, in);
  if (out.close) return;
  in.state = out.state;
  in.data = std::string(bytes.substr(cut));
  fuzz::CheckedCall(step, in);
}

}  // namespace testkit
