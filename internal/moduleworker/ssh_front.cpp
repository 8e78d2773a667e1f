#include "moduleworker/ssh_front.h"

#include <errno.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "engineipc/frame.h"
#include "moduleworker/line_editor.h"
#include "moduleworker/worker.h"
#include "sdk/encoding.h"
#include "workersandbox/sandbox.h"

// The pty-req accessors of the message interface are marked deprecated in favour of channel
// callbacks, which answer some requests on their own (a window change never gets its reply);
// the message interface leaves every answer to us.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace moduleworker {
namespace {

constexpr const char* kSoftwareVersion = "OpenSSH_8.4";
// The algorithms that version offers, in its order, of those the library has (it has no umac
// MACs). The library appends kex-strict-s-v00@openssh.com to the first key exchange of every
// session on its own, which no setting takes away. The host key's algorithms and compression
// ("none,zlib@openssh.com") are the library's, which offers the same.
constexpr const char* kKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
    "diffie-hellman-group14-sha256";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com,aes256-gcm@openssh.com";
constexpr const char* kMACs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha1-etm@openssh.com,hmac-sha2-256,"
    "hmac-sha2-512,hmac-sha1";
constexpr int kMaxAuthAttempts = 5;
constexpr int kMaxChannels = 4;
constexpr int kMaxChannelRequests = 128;
constexpr size_t kMaxUsername = 256;
constexpr size_t kMaxPassword = 1024;
constexpr size_t kMaxCommand = 4095;
constexpr size_t kMaxTerminalType = 128;
constexpr size_t kChannelInput = 65536;
constexpr size_t kMaxLine = 4095;
constexpr int kMaxLines = 120;
constexpr const char* kPrompt = "# ";
constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr int kPollMs = 250;
constexpr size_t kPumpBuffer = 8192;

constexpr std::string_view kLineLimit = "interactive line exceeds 4095 bytes";
constexpr std::string_view kChannelClosed = "ssh channel closed";

struct Credentials {
  std::string Password;
  std::string Username;
  template <class V>
  void Fields(V& v) {
    v("Password", Password);
    v("Username", Username);
  }
};

int ClampSize(uint32_t requested, uint32_t fallback, uint32_t low, uint32_t high) {
  const uint32_t v = requested == 0 ? fallback : requested;
  return static_cast<int>(std::clamp(v, low, high));
}
int TerminalWidth(int w) { return ClampSize(static_cast<uint32_t>(w), 80, 20, 500); }
int TerminalHeight(int h) { return ClampSize(static_cast<uint32_t>(h), 24, 10, 200); }

void PutString(std::string& out, std::string_view s) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((s.size() >> shift) & 0xff);
  out += s;
}

// An Ed25519 key in the private key format of OpenSSH, which libssh reads with its own Ed25519
// code; from PKCS#8 it takes the private half only and then cannot give the public one.
std::optional<std::string> OpenSSHEd25519(EVP_PKEY* key) {
  unsigned char seed[32], pub[32];
  size_t seed_len = sizeof seed, pub_len = sizeof pub;
  if (EVP_PKEY_get_raw_private_key(key, seed, &seed_len) != 1 || EVP_PKEY_get_raw_public_key(key, pub, &pub_len) != 1 ||
      seed_len != 32 || pub_len != 32) {
    return std::nullopt;
  }
  const std::string_view type = "ssh-ed25519";
  const std::string_view public_key(reinterpret_cast<const char*>(pub), 32);
  std::string blob;
  PutString(blob, type);
  PutString(blob, public_key);
  std::string secret = "\x56\x53\x4b\x31\x56\x53\x4b\x31";  // the check word, twice
  PutString(secret, type);
  PutString(secret, public_key);
  PutString(secret, std::string(reinterpret_cast<const char*>(seed), 32) + std::string(public_key));
  PutString(secret, "");
  for (char pad = 1; secret.size() % 8 != 0; ++pad) secret += pad;
  std::string body("openssh-key-v1\0", 15);
  PutString(body, "none");
  PutString(body, "none");
  PutString(body, "");
  body += std::string("\0\0\0\1", 4);
  PutString(body, blob);
  PutString(body, secret);
  OPENSSL_cleanse(seed, sizeof seed);
  const std::string text = sdk::Base64Encode(body);
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(body.data(), body.size());
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t at = 0; at < text.size(); at += 70) pem += text.substr(at, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  return pem;
}

// The decoy's host key from its PEM text, or null.
ssh_key HostKey(const std::string& pem) {
  std::optional<std::string> converted;
  if (pem.size() <= INT_MAX) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    if (key && EVP_PKEY_id(key) == EVP_PKEY_ED25519) converted = OpenSSHEd25519(key);
    EVP_PKEY_free(key);
    BIO_free(in);
  }
  ssh_key key = nullptr;
  const std::string& text = converted ? *converted : pem;
  const int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key);
  if (converted) OPENSSL_cleanse(converted->data(), converted->size());
  if (rc != SSH_OK) {
    ssh_key_free(key);
    return nullptr;
  }
  return key;
}

struct Front;

// One accepted session channel. The main task owns `ch` and the request bookkeeping; the channel
// task reads the input that the main task appends, and posts its output to the main task.
struct Channel {
  Channel(Front& f, ssh_channel c, SSHSession s) : front(f), ch(c), session(std::move(s)) {}

  Front& front;
  ssh_channel ch;
  ssh_channel_callbacks_struct callbacks{};
  SSHSession session;
  // Main task only.
  int requests = 0;
  bool started = false;
  bool closed = false;         // no more requests or output
  bool close_sent = false;     // our close went out
  std::unique_ptr<LineEditor> terminal;
  std::optional<std::string> command;  // set for exec
  std::thread task;

  // Shared with the channel task.
  std::mutex mu;
  std::condition_variable cv;
  std::string input;
  size_t received = 0;
  bool input_ended = false;
  bool gone = false;  // no more output is taken

  // The channel task's side.
  base::Result<size_t> Read(char* p, size_t n);
  base::Status Write(std::string_view bytes);
  void Run();
  void Interactive();
  void ShellLoop();
  void EndInput(bool drop_output);
};

// Output of a channel task for the main task.
struct Action {
  enum Kind { kData, kFinish };
  Channel* channel;
  Kind kind;
  std::string bytes;
};

// The byte stream under the line editor: at most 65,536 bytes in all, and no line beyond 4095
// bytes.
class TerminalIO {
 public:
  explicit TerminalIO(Channel& c) : c_(c) {}
  base::Result<size_t> Read(char* p, size_t n) {
    if (pending_) return std::unexpected(*pending_);
    if (total_ >= kChannelInput) return base::Fail(std::string(engineipc::kEndOfInput));
    auto r = c_.Read(p, std::min(n, kChannelInput - total_));
    if (!r) return r;
    for (size_t i = 0; i < *r; ++i) {
      if (p[i] == '\r' || p[i] == '\n') {
        line_bytes_ = 0;
      } else if (++line_bytes_ > kMaxLine) {
        pending_ = base::Error(std::string(kLineLimit));
        if (i == 0) return std::unexpected(*pending_);
        total_ += i;
        return i;
      }
    }
    total_ += *r;
    return *r;
  }

 private:
  Channel& c_;
  size_t total_ = 0;
  size_t line_bytes_ = 0;
  std::optional<base::Error> pending_;
};

struct Front {
  Front(Conn& c, EngineCall& e, Emitter& o, const engineipc::Session& sess)
      : conn(c), call(e), out(o), s(sess), auth(sess, e, o) {}

  Conn& conn;
  EngineCall& call;
  Emitter& out;
  const engineipc::Session& s;

  ssh_bind bind = nullptr;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  base::Fd wake;
  base::Fd pump;  // our end of the socket pair; libssh owns the other
  std::thread pump_in, pump_out;

  // Sign-in, main task only.
  SSHSession auth;
  bool authenticated = false;
  int failures = 0;
  bool too_many = false;

  int opened = 0;
  std::vector<std::unique_ptr<Channel>> channels;

  std::mutex mu;
  std::deque<Action> actions;
  bool ended = false;
  std::optional<base::Error> in_error;   // how the client's stream ended
  std::optional<base::Error> out_error;  // a failure to pass bytes to the client

  void Notify() {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  bool Post(Action a) {
    {
      std::lock_guard lock(mu);
      if (ended) return false;
      actions.push_back(std::move(a));
    }
    Notify();
    return true;
  }
  bool StreamEnded() {
    std::lock_guard lock(mu);
    return in_error.has_value() || out_error.has_value();
  }

  SessionResult Run();
  void Teardown();
  void PumpIn();
  void PumpOut();
  void RunActions();
  SessionResult HandshakeFailure(const char* fallback);

  int OnMessage(ssh_message msg);
  int OnAuth(ssh_message msg);
  int OnChannelOpen(ssh_message msg);
  int OnChannelRequest(ssh_message msg);
};

// libssh's callbacks.
int OnMessage(ssh_session, ssh_message msg, void* front) { return static_cast<Front*>(front)->OnMessage(msg); }

int OnWake(socket_t fd, int, void*) {
  uint64_t n;
  (void)!::read(fd, &n, sizeof n);
  return 0;
}

int OnChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
  auto* c = static_cast<Channel*>(userdata);
  {
    std::lock_guard lock(c->mu);
    // What a channel task can still read; the rest is dropped unread.
    const size_t room = kChannelInput + 1 > c->received ? kChannelInput + 1 - c->received : 0;
    const size_t take = std::min<size_t>(len, room);
    c->input.append(static_cast<const char*>(data), take);
    c->received += take;
  }
  c->cv.notify_all();
  return static_cast<int>(len);
}

void OnChannelEOF(ssh_session, ssh_channel, void* userdata) { static_cast<Channel*>(userdata)->EndInput(false); }

void OnChannelClose(ssh_session, ssh_channel, void* userdata) {
  auto* c = static_cast<Channel*>(userdata);
  c->closed = true;
  c->EndInput(true);
}

void Channel::EndInput(bool drop_output) {
  {
    std::lock_guard lock(mu);
    input_ended = true;
    if (drop_output) gone = true;
  }
  cv.notify_all();
}

base::Result<size_t> Channel::Read(char* p, size_t n) {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return !input.empty() || input_ended; });
  if (input.empty()) return base::Fail(std::string(engineipc::kEndOfInput));
  const size_t k = std::min(n, input.size());
  std::memcpy(p, input.data(), k);
  input.erase(0, k);
  return k;
}

base::Status Channel::Write(std::string_view bytes) {
  if (bytes.empty()) return {};
  {
    std::lock_guard lock(mu);
    if (gone) return base::Fail(std::string(kChannelClosed));
  }
  if (!front.Post({this, Action::kData, std::string(bytes)})) return base::Fail(std::string(kChannelClosed));
  return {};
}

void Channel::Interactive() {
  CallResult greeting = session.Invoke(sdk::kCallConnect, "");
  if (!greeting.error && !terminal->Write(greeting.output.data)) return;
  for (int lines = 0; lines < kMaxLines;) {
    auto line = terminal->ReadLine();
    if (!line) {
      if (line.error().Message() == kLineLimit) {
        (void)front.out.Emit(sdk::Event{"", "protocol-error", "Interactive SSH input exceeded the session limit",
                                        "Line exceeds 4095 input bytes", "info"});
      }
      return;
    }
    const std::string_view command = base::TrimSpace(*line);
    if (command.empty()) continue;
    ++lines;
    CallResult r = session.Invoke(sdk::kCallCommand, command);
    if (!terminal->Write(r.output.data) || r.error || r.output.close) return;
  }
}

void Channel::ShellLoop() {
  // Lines end at a line feed, with a carriage return before it dropped; the input ends the scan
  // at 65,536 bytes, and so does a line beyond 4095 bytes.
  std::string buffered;
  size_t total = 0;
  bool input_done = false;
  auto nextLine = [&]() -> std::optional<std::string> {
    for (;;) {
      if (const size_t lf = buffered.find('\n'); lf != std::string::npos) {
        std::string line = buffered.substr(0, lf);
        buffered.erase(0, lf + 1);
        if (line.size() > kMaxLine + 1 || (line.size() == kMaxLine + 1 && line.back() != '\r')) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // 4095 bytes and the carriage return may wait for their line feed.
      if (buffered.size() > kMaxLine + 1) return std::nullopt;
      if (input_done) {
        if (buffered.empty()) return std::nullopt;
        std::string line = std::move(buffered);
        buffered.clear();
        if (line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[4096];
      auto r = Read(chunk, std::min(sizeof chunk, kChannelInput - total));
      if (!r) {
        input_done = true;
        continue;
      }
      total += *r;
      buffered.append(chunk, *r);
      if (total == kChannelInput) input_done = true;
    }
  };
  CallResult greeting = session.Invoke(sdk::kCallConnect, "");
  if (!greeting.error && !Write(ToCRLF(greeting.output.data))) return;
  if (!Write(kPrompt)) return;
  for (int lines = 0; lines < kMaxLines; ++lines) {
    auto line = nextLine();
    if (!line) return;
    const std::string_view command = base::TrimSpace(*line);
    if (!command.empty()) {
      CallResult r = session.Invoke(sdk::kCallCommand, command);
      if (!Write(ToCRLF(r.output.data)) || r.error || r.output.close) return;
    }
    if (!Write(kPrompt)) return;
  }
}

void Channel::Run() {
  if (command) {
    CallResult r = session.Invoke(sdk::kCallCommand, *command);
    (void)Write(r.output.data);
  } else if (terminal) {
    Interactive();
  } else {
    ShellLoop();
  }
  (void)front.Post({this, Action::kFinish, {}});
}

SessionResult Front::HandshakeFailure(const char* fallback) {
  {
    std::lock_guard lock(mu);
    if (in_error) return Failed(*in_error);
    if (out_error) return Failed(*out_error);
  }
  const char* text = session ? ssh_get_error(session) : nullptr;
  return Failed(base::Error(text && *text ? text : fallback));
}

void Front::PumpIn() {
  std::string buf(kPumpBuffer, '\0');
  for (;;) {
    auto r = conn.Read(buf.data(), buf.size());
    if (!r) {
      {
        std::lock_guard lock(mu);
        in_error = std::move(r).error();
      }
      // libssh sees the end of the client's bytes as the end of its socket.
      ::shutdown(pump.get(), SHUT_WR);
      Notify();
      return;
    }
    if (!base::WriteAll(pump.get(), std::string_view(buf.data(), *r))) return;
  }
}

void Front::PumpOut() {
  std::string buf(kPumpBuffer, '\0');
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(pump.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // After a failure the bytes are still drained, so that libssh never waits on a full socket.
    if (failed) continue;
    if (auto w = conn.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
      failed = true;
      {
        std::lock_guard lock(mu);
        out_error = std::move(w).error();
      }
      Notify();
    }
  }
}

int Front::OnMessage(ssh_message msg) {
  switch (ssh_message_type(msg)) {
    case SSH_REQUEST_AUTH:
      return authenticated ? 1 : OnAuth(msg);
    case SSH_REQUEST_CHANNEL_OPEN:
      return authenticated ? OnChannelOpen(msg) : 1;
    case SSH_REQUEST_CHANNEL:
      return OnChannelRequest(msg);
    default:
      // Service requests are accepted, global requests refused (when a reply is wanted).
      return 1;
  }
}

int Front::OnAuth(ssh_message msg) {
  if (too_many) return 0;
  const int method = ssh_message_subtype(msg);
  bool accepted = false;
  if (method == SSH_AUTH_METHOD_PASSWORD) {
    const char* user = ssh_message_auth_user(msg);
    const char* password = ssh_message_auth_password(msg);
    Credentials c{password ? password : "", user ? user : ""};
    if (c.Username.size() <= kMaxUsername && c.Password.size() <= kMaxPassword) {
      CallResult r = auth.Invoke(sdk::kCallAuth, base::json::Encode(c));
      accepted = !r.error && !r.output.close;
    }
  }
  if (accepted) {
    ssh_message_auth_reply_success(msg, 0);
    authenticated = true;
    return 0;
  }
  // The "none" request only asks which methods there are; every other one is an attempt.
  if (method != SSH_AUTH_METHOD_NONE && ++failures >= kMaxAuthAttempts) {
    too_many = true;
    return 0;
  }
  ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
  return 1;
}

int Front::OnChannelOpen(ssh_message msg) {
  // libssh refuses a channel with "administratively prohibited" and no text, whatever the cause:
  // its interface writes no other reason or text ("resource shortage", "Session limit").
  if (++opened > kMaxChannels) return 1;
  if (ssh_message_subtype(msg) != SSH_CHANNEL_SESSION) return 1;
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) return 0;
  auto c = std::make_unique<Channel>(*this, ch, SSHSession(s, call, out));
  ssh_callbacks_init(&c->callbacks);
  c->callbacks.userdata = c.get();
  c->callbacks.channel_data_function = OnChannelData;
  c->callbacks.channel_eof_function = OnChannelEOF;
  c->callbacks.channel_close_function = OnChannelClose;
  ssh_set_channel_callbacks(ch, &c->callbacks);
  channels.push_back(std::move(c));
  return 0;
}

int Front::OnChannelRequest(ssh_message msg) {
  ssh_channel ch = ssh_message_channel_request_channel(msg);
  Channel* c = nullptr;
  for (auto& candidate : channels) {
    if (candidate->ch == ch) c = candidate.get();
  }
  if (!c || c->closed) return 1;
  if (++c->requests > kMaxChannelRequests) {
    c->closed = true;
    c->EndInput(true);
    return 1;
  }
  auto start = [&] {
    c->started = true;
    ssh_message_channel_request_reply_success(msg);
    c->task = workersandbox::StartThread([c] { c->Run(); });
    return 0;
  };
  switch (ssh_message_subtype(msg)) {
    case SSH_CHANNEL_REQUEST_EXEC: {
      const char* command = ssh_message_channel_request_command(msg);
      if (c->started || !command || std::strlen(command) > kMaxCommand) return 1;
      c->command = command;
      return start();
    }
    case SSH_CHANNEL_REQUEST_SHELL:
      // libssh reads nothing after the request's name, so a shell request that carries a
      // payload cannot be told from one without.
      if (c->started) return 1;
      return start();
    case SSH_CHANNEL_REQUEST_PTY: {
      const char* term = ssh_message_channel_request_pty_term(msg);
      if (c->started || c->terminal || (term && std::strlen(term) > kMaxTerminalType)) return 1;
      auto io = std::make_shared<TerminalIO>(*c);
      c->terminal = std::make_unique<LineEditor>(
          [io](char* p, size_t n) { return io->Read(p, n); }, [c](std::string_view b) { return c->Write(b); },
          kPrompt, TerminalWidth(ssh_message_channel_request_pty_width(msg)),
          TerminalHeight(ssh_message_channel_request_pty_height(msg)));
      ssh_message_channel_request_reply_success(msg);
      return 0;
    }
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
      if (!c->terminal) return 1;
      c->terminal->SetSize(TerminalWidth(ssh_message_channel_request_pty_width(msg)),
                           TerminalHeight(ssh_message_channel_request_pty_height(msg)));
      ssh_message_channel_request_reply_success(msg);
      return 0;
    default:
      return 1;
  }
}

void Front::RunActions() {
  std::deque<Action> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(actions);
  }
  for (Action& a : batch) {
    Channel& c = *a.channel;
    if (c.closed) continue;
    if (a.kind == Action::kData) {
      if (ssh_channel_write(c.ch, a.bytes.data(), static_cast<uint32_t>(a.bytes.size())) == SSH_ERROR) {
        c.closed = true;
        c.EndInput(true);
      }
      continue;
    }
    ssh_channel_request_send_exit_status(c.ch, 0);
    ssh_channel_send_eof(c.ch);
    c.closed = true;
    c.EndInput(true);
  }
  // Channels that ended on either side are closed on ours too.
  for (auto& c : channels) {
    if (c->closed && !c->close_sent) {
      c->close_sent = true;
      ssh_channel_close(c->ch);
    }
  }
}

SessionResult Front::Run() {
  ssh_key key = HostKey(s.sshKey);
  if (!key) return Failed(base::Error("invalid decoy SSH identity"));
  bind = ssh_bind_new();
  session = ssh_new();
  if (!bind || !session) {
    ssh_key_free(key);
    return Failed(base::Error("ssh: out of memory"));
  }
  // The bind owns the key from here on.
  bool no = false;
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BANNER, kSoftwareVersion) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchanges) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HMAC_C_S, kMACs) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HMAC_S_C, kMACs) != SSH_OK) {
    return Failed(base::Error(std::string("ssh: ") + ssh_get_error(bind)));
  }

  const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Failed(base::Error::Sys(errno));
  wake = base::Fd(efd);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) return Failed(base::Error::Sys(errno));
  pump = base::Fd(fds[1]);
  // libssh may own the descriptor even when this fails, so it is left to the session.
  if (ssh_bind_accept_fd(bind, session, fds[0]) != SSH_OK) {
    return Failed(base::Error(std::string("ssh: ") + ssh_get_error(bind)));
  }
  const long timeout = std::chrono::duration_cast<std::chrono::seconds>(kHandshakeTime).count();
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD);
  ssh_set_message_callback(session, ::moduleworker::OnMessage, this);

  const auto handshake_end = Clock::now() + kHandshakeTime;
  conn.SetReadDeadline(handshake_end);
  pump_in = workersandbox::StartThread([this] { PumpIn(); });
  pump_out = workersandbox::StartThread([this] { PumpOut(); });

  if (ssh_handle_key_exchange(session) != SSH_OK) return HandshakeFailure("ssh: key exchange failed");
  event = ssh_event_new();
  if (!event || ssh_event_add_session(event, session) != SSH_OK ||
      ssh_event_add_fd(event, wake.get(), POLLIN, OnWake, this) != SSH_OK) {
    return Failed(base::Error("ssh: could not watch the connection"));
  }
  while (!authenticated) {
    if (too_many) {
      ssh_session_set_disconnect_message(session, "too many authentication failures");
      ssh_disconnect(session);
      return Failed(base::Error("ssh: too many authentication failures"));
    }
    if (StreamEnded() || Clock::now() >= handshake_end) return HandshakeFailure("ssh: handshake timed out");
    if (ssh_event_dopoll(event, kPollMs) == SSH_ERROR || !ssh_is_connected(session)) {
      return HandshakeFailure("ssh: connection closed during sign-in");
    }
  }
  conn.SetReadDeadline(Clock::time_point::max());

  for (;;) {
    RunActions();
    if (StreamEnded() || !ssh_is_connected(session)) break;
    if (ssh_event_dopoll(event, kPollMs) == SSH_ERROR) break;
  }
  std::lock_guard lock(mu);
  if (out_error) return Failed(*out_error);
  if (in_error && !engineipc::IsEndOfInput(*in_error)) return Failed(*in_error);
  return {};
}

void Front::Teardown() {
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  for (auto& c : channels) c->EndInput(true);
  for (auto& c : channels) {
    if (c->task.joinable()) c->task.join();
  }
  if (event) {
    if (session) ssh_event_remove_session(event, session);
    if (wake) ssh_event_remove_fd(event, wake.get());
    ssh_event_free(event);
  }
  if (session) {
    if (ssh_is_connected(session)) ssh_disconnect(session);
    ssh_free(session);  // closes libssh's end of the pair, which ends pumpOut
  }
  if (bind) ssh_bind_free(bind);
  if (pump_out.joinable()) pump_out.join();
  conn.Close();
  if (pump_in.joinable()) pump_in.join();
}

}  // namespace

CallResult SSHSession::Invoke(std::string_view kind, std::string_view data) {
  sdk::Input in;
  in.abi = sdk::kABIVersion;
  in.kind = std::string(kind);
  in.data = sdk::Bytes(data);
  in.state = state_;
  in.persona = s_.profile.persona;
  in.files = s_.profile.files;
  in.commands = s_.profile.commands;
  in.localAddress = s_.localAddress;
  CallResult r = call_(in);
  if (r.error) return r;
  if (r.output.passive || !r.output.simulation.empty() || !r.output.frames.empty()) {
    r.error = base::Error("SSH does not support simulation state or delayed frames");
    return r;
  }
  state_ = r.output.state;
  for (const sdk::Event& e : r.output.events) {
    if (auto s = out_.Emit(e); !s) {
      r.error = std::move(s).error();
      return r;
    }
  }
  return r;
}

base::Status InitSSH() {
  if (ssh_init() != SSH_OK) return base::Fail("initialise SSH");
  // The worker's standard error carries only a sandbox failure.
  ssh_set_log_level(SSH_LOG_NOLOG);
  return {};
}

SessionResult ServeSsh(Conn& conn, EngineCall& call, Emitter& out, const engineipc::Session& s) {
  Front front(conn, call, out, s);
  SessionResult result = front.Run();
  front.Teardown();
  return result;
}

}  // namespace moduleworker
