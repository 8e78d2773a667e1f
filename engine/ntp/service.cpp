#include "ntp/codec.h"
#include "ntp/ntp.h"
#include "sdk/event.h"
#include "sdk/front.h"
#include "sdk/system.h"

namespace ntp {
namespace {

constexpr size_t kMaxDatagram = 512;

struct Request {
  std::string_view data;
  int version;
  sdk::Output& out;

  void Record(std::string_view detection, std::string_view summary, std::string evidence) {
    out.events.push_back(sdk::NewEvent(detection, "query", summary, evidence));
  }
  void Refuse(std::string_view reason) {
    Record("protocol.unsupported", "Unsupported network time request",
           "datagram_bytes=" + std::to_string(data.size()) + "; " + std::string(reason) + "; no response");
  }
  std::string Prefix() const { return "NTPv" + std::to_string(version); }
};

void Client(Request& r) {
  if (r.data.size() != kHeaderSize) return r.Refuse("only the 48-byte client header is supported");
  r.out.data = sdk::Bytes(ServerReply(r.data, sdk::NowUnixNanos()));
  r.Record("service.probe", "Requested the network time",
           r.Prefix() + " client request; poll_exponent=" + std::to_string(PollExponent(r.data)) +
               "; response_mode=server; leap=unsynchronized; stratum=16; response_bytes=48");
}

void Control(Request& r) {
  std::string_view reason;
  const auto c = ParseControl(r.data, reason);
  if (!c) return r.Refuse(reason);
  const bool read = c->opcode == 1 || c->opcode == 2 || c->opcode == 4;
  r.Record(read ? "service.probe" : "access.interaction",
           read ? "Queried network time service information" : "Attempted a network time control operation",
           r.Prefix() + " mode=6 opcode=" + std::to_string(c->opcode) + " sequence=" + std::to_string(c->sequence) +
               " association=" + std::to_string(c->association) + " data_bytes=" + std::to_string(c->count) +
               "; control operations unsupported; no response or changes");
}

void Private(Request& r) {
  std::string_view reason;
  const auto p = ParsePrivate(r.data, reason);
  if (!p) return r.Refuse(reason);
  // Implementation 3 (the reference server) with the two monitor-list request codes.
  const bool monitor_list = p->implementation == 3 && (p->code == 20 || p->code == 42);
  r.Record("access.interaction",
           monitor_list ? "Requested the time service's recent client list"
                        : "Attempted a private network time control operation",
           r.Prefix() + " mode=7 implementation=" + std::to_string(p->implementation) + " opcode=" +
               std::to_string(p->code) + " items=" + std::to_string(p->items) + " item_bytes=" +
               std::to_string(p->item_size) + "; private control unsupported; no response or client list");
}

struct ModeHandler {
  int mode;
  void (*run)(Request& r);
};

constexpr ModeHandler kModes[] = {{3, Client}, {6, Control}, {7, Private}};

}  // namespace

sdk::Output Step(const sdk::Input& in) {
  if (std::optional<sdk::Output> answer = sdk::Resume(in)) return std::move(*answer);
  sdk::Output out;
  if (in.kind != sdk::kCallDatagram) {
    out.close = true;
    return out;
  }
  const std::string_view d = in.data;
  Request r{d, d.empty() ? 0 : Version(static_cast<uint8_t>(d[0])), out};
  if (d.empty() || d.size() > kMaxDatagram) {
    r.Refuse("invalid packet size");
  } else if (r.version != 3 && r.version != 4) {
    r.Refuse("supported versions are 3 and 4");
  } else {
    const int mode = Mode(static_cast<uint8_t>(d[0]));
    for (const ModeHandler& h : kModes) {
      if (h.mode == mode) {
        h.run(r);
        return out;
      }
    }
    r.Refuse("only client requests and control observations are supported");
  }
  return out;
}

}  // namespace ntp
