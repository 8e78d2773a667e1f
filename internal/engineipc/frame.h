// Frames on the worker's pipes: a 4-byte big-endian length, then exactly that many payload bytes.
// Every message is one JSON frame; directly after the boot message come the raw frames of the
// engines' WebAssembly bytes.
//
// The descriptors may be blocking or not: a read or write that would block waits for the pipe.
// A process that writes frames ignores SIGPIPE, so that a vanished peer is an error value.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace engineipc {

inline constexpr size_t kMaxFrame = 16 << 20;          // any frame Write accepts
inline constexpr size_t kMaxEnvelope = 196608;         // a JSON message (192 KiB)
inline constexpr size_t kMaxBootFrame = 4096;          // the boot message, read by the worker
inline constexpr size_t kMaxArtifactFrame = 16 << 20;  // one engine
inline constexpr size_t kMaxArtifactsTotal = 32 << 20;  // all engines of one boot together
inline constexpr size_t kMaxStreamRequest = 32768;     // a request during a session

// The refusal of engines whose sizes add up to more than kMaxArtifactsTotal, wherever they are
// gathered for one worker.
inline constexpr char kArtifactsTooLarge[] = "shared engine artifacts exceed 32 MiB";

// The error texts of the stream's end: at a frame boundary, and inside a frame.
inline constexpr std::string_view kEndOfInput = "end of input";
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of input";
bool IsEndOfInput(const base::Error& e);

// Waits until a descriptor that would block is ready for events (POLLIN or POLLOUT); its failure
// ends the read or write. The default waits with poll(2) and no limit; a caller that must be able
// to stop a wait, or may not call poll, brings its own.
using WaitReady = std::function<base::Status(int fd, short events)>;

// The payload of the next frame. A length of 0 or above max is refused with "invalid engine
// frame length" before any payload byte is read.
base::Result<std::string> Read(int fd, size_t max);
base::Result<std::string> Read(int fd, size_t max, const WaitReady& wait);

// Writes the length and the payload completely; "invalid engine frame length" when the payload
// is empty or longer than kMaxFrame.
base::Status Write(int fd, std::string_view payload);
base::Status Write(int fd, std::string_view payload, const WaitReady& wait);

// Writes a message record as one JSON frame: "engine envelope exceeds limit" when its JSON is
// longer than kMaxEnvelope.
base::Status SendJSON(int fd, const std::string& json);
base::Status SendJSON(int fd, const std::string& json, const WaitReady& wait);
template <class T>
base::Status Send(int fd, const T& message) {
  return SendJSON(fd, base::json::Encode(message));
}

}  // namespace engineipc
