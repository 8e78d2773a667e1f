// The client side of SMB2 for tests: it builds requests the way a client does, signs in with a
// real NTLMv2 response computed (with OpenSSL, independently of the engine) from a password, signs
// its requests once a session key exists, and drives the engine's step through the JSON of the
// engine ABI, call by call, with the state carried as the worker carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/abi.h"
#include "sdk/engine.h"

namespace smb::testing {

struct Request {
  uint16_t command = 0;
  std::string body;
  uint32_t flags = 0;  // related and the like; signing is the client's business
  std::optional<uint32_t> tree;
  std::optional<uint64_t> session;
  std::optional<uint64_t> message_id;
};

struct Response {
  uint16_t command = 0;
  uint32_t status = 0;
  uint32_t flags = 0;
  uint64_t message_id = 0;
  uint32_t tree = 0;
  uint64_t session = 0;
  std::string signature;
  std::string bytes;  // header and body
  std::string Body() const { return bytes.substr(64); }
};

// Request bodies.
std::string NegotiateRequest(const std::vector<uint16_t>& dialects);
std::string SessionSetupRequest(std::string_view token);
std::string TreeConnectRequest(std::string_view path);
std::string CreateRequest(std::string_view name, uint32_t disposition = 1, uint32_t options = 0);
std::string FileIdRequest(uint16_t structure_size, std::string_view file_id, size_t at, size_t size);
std::string CloseRequest(std::string_view file_id);
std::string ReadRequest(std::string_view file_id, uint64_t offset, uint32_t length);
std::string WriteRequest(std::string_view file_id, uint64_t offset, std::string_view data);
std::string QueryDirectoryRequest(std::string_view file_id, uint8_t info_class, uint8_t flags = 0,
                                  std::string_view pattern = "*", uint32_t capacity = 65536);
std::string QueryInfoRequest(std::string_view file_id, uint8_t type, uint8_t info_class, uint32_t capacity = 65536);
std::string SetInfoRequest(std::string_view file_id, uint8_t type, uint8_t info_class, std::string_view data);
std::string IoctlRequest(std::string_view file_id, uint32_t code, std::string_view input);

// NTLM messages as a client sends them.
std::string NTLMNegotiate(uint32_t flags = 0xE2088297);
// An authenticate message answering challenge_msg with an NTLMv2 response for the password (or
// no response at all when password is nullopt), with a MIC over the three messages.
std::string NTLMAuthenticate(std::string_view negotiate_msg, std::string_view challenge_msg, std::string_view user,
                             std::string_view domain, const std::optional<std::string>& password,
                             std::string* session_key = nullptr);
// SPNEGO wrappings of a client's first and later NTLM messages.
std::string SPNEGOInit(std::string_view mech_token);
std::string SPNEGOResponse(std::string_view mech_token);
// The NTLM message inside a server's SPNEGO reply, or the reply itself when it is bare NTLM.
std::string NTLMFromReply(std::string_view token);

// HMAC-SHA-256 signature of one message, by OpenSSL.
std::string SignMessage(std::string_view key, std::string message);

class Client {
 public:
  Client(sdk::Step step, sdk::StringMap persona) : step_(step), persona_(std::move(persona)) {}

  // Sends raw bytes as one "data" call.
  sdk::Output Call(std::string_view data);
  // Sends the requests as one NetBIOS frame (a compound when there are several) in one call and
  // returns the responses the engine sent back.
  std::vector<Response> Send(std::vector<Request> requests);
  Response SendOne(Request r) {
    auto got = Send({std::move(r)});
    return got.empty() ? Response{} : got.front();
  }

  // NEGOTIATE with 2.0.2 and 2.1 (unless negotiate is false: a sign-in again after a sign-out),
  // then an NTLM sign-in through SPNEGO (bare when raw). Returns the final SESSION_SETUP response.
  Response SignIn(std::string_view user, const std::optional<std::string>& password, bool raw = false,
                  bool negotiate = true);
  // TREE_CONNECT to \\FILESERVER\share; the tree becomes the default for later requests.
  Response Connect(std::string_view share);
  // CREATE; the file id of a successful open, else empty.
  std::string Open(std::string_view name, uint32_t disposition = 1, uint32_t options = 0);

  const sdk::Output& Last() const { return last_; }
  // Every event of every call so far.
  const std::vector<sdk::Event>& Events() const { return events_; }
  std::string_view State() const { return state_; }
  bool Closed() const { return closed_; }
  uint64_t Session() const { return session_; }
  uint32_t Tree() const { return tree_; }
  const std::string& Key() const { return key_; }
  // Signature checks of signed responses that failed.
  int BadSignatures() const { return bad_signatures_; }
  void SetSign(bool sign) { sign_ = sign; }

 private:
  sdk::Step step_;
  sdk::StringMap persona_;
  sdk::RawJSON state_;
  sdk::Output last_;
  std::vector<sdk::Event> events_;
  bool closed_ = false;
  uint64_t next_id_ = 0;
  uint64_t session_ = 0;
  uint32_t tree_ = 0;
  std::string key_;
  bool sign_ = true;
  int bad_signatures_ = 0;
};

// The NetBIOS frames of data, split; the remainder that is no whole frame is dropped.
std::vector<std::string> SplitFrames(std::string_view data);

}  // namespace smb::testing
