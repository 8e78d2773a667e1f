// The Android debug bridge decoy: the connection handshake, one stream at a time (a shell
// command, an interactive shell or the file-sync service), and the frames that answer them.
#include "device/adb.h"

#include "device/events.h"
#include "device/protocols.h"
#include "device/shell.h"
#include "sdk/text.h"

namespace decoys {
namespace {

using adb::Frame;

constexpr size_t kMaxBuffer = 40960;
constexpr size_t kMaxBurstEvents = 24;
constexpr size_t kMaxBurstBytes = 55000;
constexpr uint32_t kVersion = 0x01000000;
// The decoy's id of every stream it opens.
constexpr uint32_t kLocalId = 1;
constexpr std::string_view kPrompt = "android:/ # ";
constexpr std::string_view kTruncated = "\n[response truncated]\n";

// A persona value that fits between the banner's separators: 1-128 bytes without ";", NUL, CR
// or LF.
std::string BannerValue(const sdk::Input& in, std::string_view key, std::string_view fallback) {
  const std::string_view v = in.persona.Get(key);
  if (v.empty() || v.size() > 128 || v.find_first_of(std::string_view(";\0\r\n", 4)) != std::string_view::npos) {
    return std::string(fallback);
  }
  return std::string(v);
}

class Bridge {
 public:
  Bridge(const sdk::Input& in, State& st) : in_(in), st_(st) {}

  sdk::Output Feed() {
    if (st_.buffer.size() + in_.data.size() > kMaxBuffer) return Refusal("ADB buffer exceeds limit");
    st_.buffer += in_.data;
    size_t pos = 0;
    for (;;) {
      const adb::ReadResult r = adb::ReadFrame(std::string_view(st_.buffer).substr(pos), st_.adbReady);
      if (r.outcome == adb::ReadResult::kIncomplete) break;
      if (r.outcome == adb::ReadResult::kInvalid) return Refusal(r.error);
      if (const std::string_view refusal = Handle(r.frame); !refusal.empty()) return Refusal(refusal);
      pos += r.size;
      if (out_.events.size() > kMaxBurstEvents || out_.data.size() > kMaxBurstBytes) {
        return Refusal("ADB packet burst exceeds limit");
      }
    }
    st_.buffer.erase(0, pos);
    return std::move(out_);
  }

 private:
  void Send(uint32_t command, uint32_t arg0, std::string_view payload = {}) {
    adb::AppendFrame(out_.data, command, arg0, st_.remote, payload);
  }
  // Stream data in frames of the negotiated size.
  void Write(std::string_view data) {
    for (size_t at = 0; at < data.size(); at += adb::kNegotiatedPayload) {
      Send(adb::kWRTE, kLocalId, data.substr(at, adb::kNegotiatedPayload));
    }
  }
  void CloseStream() {
    Send(adb::kCLSE, kLocalId);
    st_.interactive = false;
    st_.sync = false;
    adb::ResetSync(st_);
  }

  // One frame; the refusal evidence, or empty.
  std::string_view Handle(const Frame& f) {
    if (!st_.adbReady && f.command != adb::kCNXN) return "ADB negotiation required";
    switch (f.command) {
      case adb::kCNXN:
        return Connect(f);
      case adb::kOPEN:
        return Open(f);
      case adb::kWRTE:
        return Written(f);
      case adb::kOKAY:
        return {};
      case adb::kCLSE:
        CloseStream();
        return {};
      default:
        return "Unsupported ADB command";
    }
  }

  std::string_view Connect(const Frame& f) {
    if (st_.adbReady || f.arg0 < kVersion || f.arg1 < adb::kNegotiatedPayload) return "Unsupported or repeated ADB negotiation";
    st_.adbReady = true;
    std::string banner = sdk::Cat({"device::ro.product.name=android_tv;ro.product.model=", adb::Model(in_),
                                   ";ro.product.device=", adb::DeviceName(in_), ";"});
    banner += '\0';
    adb::AppendFrame(out_.data, adb::kCNXN, kVersion, adb::kNegotiatedPayload, banner);
    return {};
  }

  std::string_view Open(const Frame& f) {
    std::string_view service = f.payload;
    while (!service.empty() && service.back() == '\0') service.remove_suffix(1);
    out_.events.push_back(MakeEvent("command", "Requested an Android debugging service", service, "medium"));
    st_.remote = f.arg0;
    st_.interactive = st_.sync = false;
    st_.pending.clear();
    adb::ResetSync(st_);
    if (service.starts_with("shell:")) {
      const std::string_view command = service.substr(6);
      Send(adb::kOKAY, kLocalId);
      if (command.empty()) {
        st_.interactive = true;
        Write(kPrompt);
        return {};
      }
      adb::Reply reply;
      adb::AndroidCommand(in_, st_, command, reply);
      if (reply.refused) return reply.refusal;
      Take(reply);
      if (reply.stream.size() > adb::kNegotiatedPayload) {
        reply.stream.resize(adb::kNegotiatedPayload);
        reply.stream += kTruncated;
      }
      Write(reply.stream);
      CloseStream();
      return {};
    }
    if (service == "sync:") {
      Send(adb::kOKAY, kLocalId);
      st_.sync = true;
      return {};
    }
    // A service the device does not offer: the open fails.
    adb::AppendFrame(out_.data, adb::kCLSE, 0, f.arg0, {});
    return {};
  }

  std::string_view Written(const Frame& f) {
    if (f.arg1 != kLocalId) return "Unknown ADB stream";
    Send(adb::kOKAY, kLocalId);
    adb::Reply reply;
    if (st_.sync) {
      adb::SyncInput(in_, st_, f.payload, reply);
    } else if (st_.interactive) {
      if (const std::string_view refusal = Typed(f.payload, reply); !refusal.empty()) return refusal;
    }
    if (reply.refused) return reply.refusal;
    Take(reply);
    Write(reply.stream);
    if (reply.ended) CloseStream();
    return {};
  }

  // Keys typed into the interactive shell: each line runs, "exit" ends the stream.
  std::string_view Typed(std::string_view bytes, adb::Reply& reply) {
    for (const char c : bytes) {
      if (st_.afterCR) {
        st_.afterCR = false;
        if (c == '\n') continue;
      }
      if (c != '\r' && c != '\n') {
        if (st_.pending.size() >= kMaxCommandBytes) return "ADB command exceeds limit";
        st_.pending += c;
        continue;
      }
      st_.afterCR = c == '\r';
      const std::string line(sdk::TrimSpace(st_.pending));
      st_.pending.clear();
      if (line == "exit") {
        reply.ended = true;
        return {};
      }
      if (!line.empty()) adb::AndroidCommand(in_, st_, line, reply);
      if (reply.refused) return {};
      reply.stream += kPrompt;
    }
    return {};
  }

  void Take(adb::Reply& reply) {
    for (sdk::Event& e : reply.events) out_.events.push_back(std::move(e));
    reply.events.clear();
  }

  const sdk::Input& in_;
  State& st_;
  sdk::Output out_;
};

}  // namespace

namespace adb {

std::string Model(const sdk::Input& in) { return BannerValue(in, "model", "Android TV"); }
std::string DeviceName(const sdk::Input& in) { return BannerValue(in, "device", "tvbox"); }

}  // namespace adb

sdk::Output ServeADB(const Decoy&, const sdk::Input& in, State& st) {
  if (in.kind == sdk::kCallConnect) return {};
  return Bridge(in, st).Feed();
}

}  // namespace decoys
