// The file-sync service of the Android decoy: file status, downloads of the profile's files,
// and uploads that are hashed as they arrive and never stored. Requests are a four-letter id and
// a little-endian length; the payload of a refused request is read past, so that the service
// keeps its footing and answers the next request.
#include <optional>

#include "device/adb.h"
#include "device/events.h"
#include "sdk/encoding.h"
#include "sdk/path.h"
#include "sdk/sha256.h"
#include "sdk/text.h"

namespace decoys::adb {
namespace {

constexpr size_t kRequestHead = 8;
constexpr size_t kMaxPath = 2048;
constexpr size_t kMaxSendSpec = 1024;
constexpr int64_t kMaxUpload = 32768;
constexpr size_t kDataChunk = 32768;
constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kFileTime = 1700000000;

void Answer(std::string& out, std::string_view id, uint32_t value, std::string_view payload = {}) {
  out += id;
  AppendLE32(out, value);
  out += payload;
}

void Fail(Reply& r, std::string_view message) { Answer(r.stream, "FAIL", static_cast<uint32_t>(message.size()), message); }

// The profile's file at a path, as the client names it.
const std::string* ProfileFile(const sdk::Input& in, std::string_view path) {
  const std::string clean = sdk::CleanPath(path);
  for (const auto& [name, content] : in.files) {
    if (sdk::CleanPath(name) == clean) return &content;
  }
  return nullptr;
}

bool ValidPath(std::string_view path) {
  return path.starts_with("/") && path.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

class Sync {
 public:
  Sync(const sdk::Input& in, State& st, Reply& reply) : in_(in), st_(st), r_(reply) {}

  void Feed(std::string_view bytes) {
    std::string buf = std::move(st_.syncBuffer);
    st_.syncBuffer.clear();
    buf += bytes;
    std::string_view rest(buf);
    while (!rest.empty() && !r_.ended) {
      if (st_.syncSkip > 0 || st_.syncData > 0) {
        rest.remove_prefix(Payload(rest));
        continue;
      }
      if (rest.size() < kRequestHead) break;
      const std::string_view id = rest.substr(0, 4);
      const uint32_t length = LoadLE32(rest, 4);
      if (id == "DATA") {
        rest.remove_prefix(kRequestHead);
        Data(length);
      } else if (id == "DONE") {
        rest.remove_prefix(kRequestHead);
        Done();
      } else if (id == "QUIT") {
        rest.remove_prefix(kRequestHead);
        ResetSync(st_);
        r_.ended = true;
        return;
      } else if (id == "STAT" || id == "RECV" || id == "SEND" || id == "LIST" || id == "STA2" || id == "LST2") {
        if (length > (id == "SEND" ? kMaxSendSpec : kMaxPath)) {
          rest.remove_prefix(kRequestHead);
          Fail(r_, "sync frame too large");
          st_.syncSkip = length;
          continue;
        }
        if (rest.size() < kRequestHead + length) break;
        PathRequest(id, rest.substr(kRequestHead, length));
        rest.remove_prefix(kRequestHead + length);
      } else {
        rest.remove_prefix(kRequestHead);
        Fail(r_, "unsupported sync operation");
      }
    }
    st_.syncBuffer = std::string(rest);
    SaveHash();
  }

 private:
  // Takes the bytes of the current DATA request (hashed) or of a refused request (dropped).
  size_t Payload(std::string_view rest) {
    if (st_.syncSkip > 0) {
      const size_t n = std::min<size_t>(st_.syncSkip, rest.size());
      st_.syncSkip -= static_cast<uint32_t>(n);
      return n;
    }
    const size_t n = std::min<size_t>(st_.syncData, rest.size());
    if (Hash()) hash_->Update(rest.substr(0, n));
    st_.syncData -= static_cast<uint32_t>(n);
    st_.syncBytes += static_cast<int64_t>(n);
    return n;
  }

  void Data(uint32_t length) {
    if (st_.syncPath.empty()) {
      Fail(r_, "no transfer in progress");
      st_.syncSkip = length;
    } else if (st_.syncBytes + static_cast<int64_t>(length) > kMaxUpload) {
      Fail(r_, "file transfer limit reached");
      EndUpload();
      st_.syncSkip = length;
    } else {
      st_.syncData = length;
    }
  }

  void Done() {
    if (st_.syncPath.empty() || !Hash()) {
      Fail(r_, "no transfer in progress");
      EndUpload();
      return;
    }
    const std::string& path = st_.syncPath;
    const bool program = (path.size() >= 4 && sdk::EqualFoldASCII(std::string_view(path).substr(path.size() - 4), ".apk")) ||
                         (st_.syncMode & 0111) != 0;
    const std::string evidence =
        sdk::Cat({"path=", sdk::Quote(path), " bytes=", std::to_string(st_.syncBytes), " sha256=", sdk::HexEncode(hash_->Sum())});
    r_.events.push_back(
        program ? RuleEvent("risk.execution", "file-transfer", "Uploaded application or executable content to the Android decoy",
                            evidence)
                : RuleEvent("access.interaction", "file-transfer", "Uploaded file content to the Android decoy", evidence));
    Answer(r_.stream, "OKAY", 0);
    EndUpload();
  }

  void PathRequest(std::string_view id, std::string_view path) {
    if (id == "STAT") {
      const std::string* file = ProfileFile(in_, path);
      r_.stream += "STAT";
      AppendLE32(r_.stream, file ? kFileMode : 0);
      AppendLE32(r_.stream, file ? static_cast<uint32_t>(file->size()) : 0);
      AppendLE32(r_.stream, file ? kFileTime : 0);
    } else if (id == "RECV") {
      Receive(path);
    } else if (id == "SEND") {
      Send(path);
    } else {
      Fail(r_, "unsupported sync operation");
    }
  }

  void Receive(std::string_view path) {
    const std::string* file = ProfileFile(in_, path);
    if (!file) {
      Fail(r_, "file not found");
      return;
    }
    for (size_t at = 0; at < file->size(); at += kDataChunk) {
      const std::string_view chunk = std::string_view(*file).substr(at, kDataChunk);
      Answer(r_.stream, "DATA", static_cast<uint32_t>(chunk.size()), chunk);
    }
    Answer(r_.stream, "DONE", 0);
    r_.events.push_back(
        RuleEvent("access.interaction", "file-transfer", "Read a simulated Android file", sdk::Cat({"path=", sdk::Quote(path)})));
  }

  // "SEND" names the file and its decimal mode: "/path,33188".
  void Send(std::string_view spec) {
    if (!st_.syncPath.empty()) {
      Fail(r_, "invalid transfer state");
      return;
    }
    const size_t comma = spec.rfind(',');
    const std::string_view path = spec.substr(0, comma);
    if (comma == std::string_view::npos || !ValidPath(path)) {
      Fail(r_, "invalid file path");
      return;
    }
    const std::string_view mode_text = spec.substr(comma + 1);
    uint64_t mode = 0;
    for (const char c : mode_text) {
      mode = c >= '0' && c <= '9' ? mode * 10 + static_cast<uint64_t>(c - '0') : UINT64_MAX;
      if (mode > UINT32_MAX) break;
    }
    if (mode_text.empty() || mode > UINT32_MAX) {
      Fail(r_, "invalid file mode");
      return;
    }
    st_.syncPath = std::string(path);
    st_.syncMode = static_cast<uint32_t>(mode);
    st_.syncBytes = 0;
    hash_.emplace();
  }

  void EndUpload() {
    st_.syncPath.clear();
    st_.syncMode = 0;
    st_.syncBytes = 0;
    st_.syncData = 0;
    st_.syncHash.clear();
    hash_.reset();
  }

  // The upload's running hash, restored from the state once per call.
  bool Hash() {
    if (!hash_ && !st_.syncHash.empty()) hash_ = sdk::SHA256::Restore(st_.syncHash);
    return hash_.has_value();
  }
  // A call that did not touch the hash leaves the saved one as it was.
  void SaveHash() {
    if (st_.syncPath.empty()) {
      st_.syncHash.clear();
    } else if (hash_) {
      st_.syncHash = hash_->Save();
    }
  }

  const sdk::Input& in_;
  State& st_;
  Reply& r_;
  std::optional<sdk::SHA256> hash_;
};

}  // namespace

void ResetSync(State& st) {
  st.syncBuffer.clear();
  st.syncPath.clear();
  st.syncMode = 0;
  st.syncBytes = 0;
  st.syncHash.clear();
  st.syncData = 0;
  st.syncSkip = 0;
}

void SyncInput(const sdk::Input& in, State& st, std::string_view bytes, Reply& reply) { Sync(in, st, reply).Feed(bytes); }

}  // namespace decoys::adb
