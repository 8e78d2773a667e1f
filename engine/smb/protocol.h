// What the session layer hands the command handlers: the SMB2 command codes and statuses, one
// request message, the reply a handler builds and the call it runs in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/abi.h"
#include "sdk/clock.h"
#include "sdk/system.h"
#include "smb/state.h"
#include "smb/wire.h"

namespace smb {

enum Command : uint16_t {
  kNegotiate = 0,
  kSessionSetup = 1,
  kLogoff = 2,
  kTreeConnect = 3,
  kTreeDisconnect = 4,
  kCreate = 5,
  kClose = 6,
  kFlush = 7,
  kRead = 8,
  kWrite = 9,
  kLock = 10,
  kIoctl = 11,
  kCancel = 12,
  kEcho = 13,
  kQueryDirectory = 14,
  kChangeNotify = 15,
  kQueryInfo = 16,
  kSetInfo = 17,
  kOplockBreak = 18,
};

// Body offset of the file id that a related message may leave as all ones; 0 for none.
constexpr size_t FileIdOffset(uint16_t command) {
  switch (command) {
    case kClose:
    case kFlush:
    case kQueryDirectory:
    case kIoctl: return 8;
    case kRead:
    case kWrite:
    case kSetInfo: return 16;
    case kQueryInfo: return 24;
    default: return 0;
  }
}

// NTSTATUS values.
enum Status : uint32_t {
  kSuccess = 0,
  kNoMoreFiles = 0x80000006,
  kInvalidInfoClass = 0xC0000003,
  kInvalidHandle = 0xC0000008,
  kInvalidParameter = 0xC000000D,
  kEndOfFile = 0xC0000011,
  kMoreProcessingRequired = 0xC0000016,
  kAccessDenied = 0xC0000022,
  kBufferTooSmall = 0xC0000023,
  kObjectNameNotFound = 0xC0000034,
  kObjectNameCollision = 0xC0000035,
  kLogonFailure = 0xC000006D,
  kFileIsADirectory = 0xC00000BA,
  kNotSupported = 0xC00000BB,
  kNetworkNameDeleted = 0xC00000C9,
  kBadNetworkName = 0xC00000CC,
  kPipeEmpty = 0xC00000D9,
  kNotADirectory = 0xC0000103,
};

inline constexpr size_t kHeaderSize = 64;
// The server's clock as Windows file times: the present, and the server's last boot, which is
// also the time of every file on the simulated share, so that no file is newer than the clock.
inline uint64_t ServerTime() { return sdk::WindowsFileTime(sdk::NowUnixNanos()); }
inline uint64_t BootTime(const sdk::Input& in) { return sdk::WindowsFileTime(sdk::BootUnixNanos(in)); }
inline constexpr uint32_t kMaximalAccess = 0x001F01FF;

// One request: its header and body, with related placeholders already filled in.
struct Message {
  std::string bytes;
  uint16_t Command() const { return U16(bytes, 12); }
  uint64_t Id() const { return U64(bytes, 24); }
  uint32_t Tree() const { return U32(bytes, 36); }
  uint64_t Session() const { return U64(bytes, 40); }
  std::string_view Body() const { return std::string_view(bytes).substr(kHeaderSize); }
};

struct Reply {
  uint32_t status = kSuccess;
  std::string body;
  bool close = false;
  uint32_t tree = 0;    // TREE_CONNECT: the new tree id for the response header
  std::string file_id;  // CREATE: the new file id, for the related messages after it
};

// A reply whose body is its structure size and reserved zeros alone (ECHO, LOGOFF, FLUSH and the like).
inline Reply FixedReply(uint16_t structure_size) {
  Reply r;
  Put16(r.body, structure_size);
  r.body.append(structure_size - 2u, '\0');
  return r;
}

// One engine call's view of the session.
struct Call {
  const sdk::Input& in;
  State& st;
  FileMap& files;
  std::vector<sdk::Event>& events;

  void Event(std::string_view detection, std::string_view summary, std::string evidence) {
    events.push_back(sdk::NewEvent(detection, "file-sharing", summary, evidence));
  }
};

// A connected tree's commands: the share's files, or the named pipes of ipc$.
using TreeService = Reply (*)(Call& call, const Message& m);
Reply ShareService(Call& call, const Message& m);
Reply PipeService(Call& call, const Message& m);

// CREATE's name: decoded from UTF-16, backslashes trimmed, lower-cased; false for a malformed
// request.
bool CreateName(const Message& m, std::string& name);
// CREATE's reply body for a new handle; time is each of the four file times.
std::string CreateBody(uint32_t action, uint64_t size, uint32_t attributes, uint64_t time, std::string_view file_id);

// The 16-byte file id of a new handle and the handle's key in State.Handles.
std::string NewFileId(State& st);
std::string HandleKey(std::string_view file_id);
// The open handle whose file id sits at the body offset of m; nullptr when there is none.
Handle* FindHandle(State& st, const Message& m, size_t offset);

}  // namespace smb
