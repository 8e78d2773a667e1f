// The Android debug bridge decoy's pieces: the frame codec, the Android shell and the file-sync
// service. ServeADB (protocols.h) joins them into the decoy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/state.h"
#include "sdk/abi.h"

namespace decoys::adb {

// The largest payload the decoy accepts: before the handshake, and as it negotiates it.
inline constexpr size_t kMaxPayload = 32768;
inline constexpr size_t kNegotiatedPayload = 4096;
inline constexpr size_t kHeaderSize = 24;

// A command as its four ASCII letters read as a little-endian word.
constexpr uint32_t Word(const char (&letters)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(letters[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[3])) << 24;
}
inline constexpr uint32_t kCNXN = Word("CNXN");
inline constexpr uint32_t kOPEN = Word("OPEN");
inline constexpr uint32_t kOKAY = Word("OKAY");
inline constexpr uint32_t kWRTE = Word("WRTE");
inline constexpr uint32_t kCLSE = Word("CLSE");

struct Frame {
  uint32_t command = 0;
  uint32_t arg0 = 0;
  uint32_t arg1 = 0;
  std::string_view payload;
};

// The first frame of the bytes: six little-endian words (command, arg0, arg1, payload length,
// payload checksum, magic) and the payload.
struct ReadResult {
  enum Outcome { kIncomplete, kFrame, kInvalid };
  Outcome outcome = kIncomplete;
  Frame frame;             // kFrame; the payload points into the bytes
  size_t size = 0;         // kFrame: the bytes the frame took
  std::string_view error;  // kInvalid: the refusal evidence
};
// negotiated: the handshake is done, and payloads are bounded by the negotiated size.
ReadResult ReadFrame(std::string_view bytes, bool negotiated);

// Appends one frame, with its length, checksum and magic.
void AppendFrame(std::string& out, uint32_t command, uint32_t arg0, uint32_t arg1, std::string_view payload);

uint32_t LoadLE32(std::string_view bytes, size_t at);
void AppendLE32(std::string& out, uint32_t v);

// What the services of one call say back: bytes for the open stream and events.
struct Reply {
  std::string stream;
  std::vector<sdk::Event> events;
  bool refused = false;  // the command was refused; `refusal` holds the evidence
  std::string_view refusal;
  bool ended = false;  // the service ended (sync "QUIT")
};

// The persona's model and device names as the banner and the properties give them.
std::string Model(const sdk::Input& in);
std::string DeviceName(const sdk::Input& in);

// One command of the Android shell: its output goes to the reply's stream, its event to the
// reply's events.
void AndroidCommand(const sdk::Input& in, State& st, std::string_view command, Reply& reply);

// Forgets the sync service's buffered bytes and any upload under way.
void ResetSync(State& st);

// Bytes the client wrote to the open sync service.
void SyncInput(const sdk::Input& in, State& st, std::string_view bytes, Reply& reply);

}  // namespace decoys::adb
