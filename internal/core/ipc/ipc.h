// The service's local sockets: the private API socket service.sock (one path rule shared by every
// program) and the client side of the port helper's binding.sock, which hands over sockets bound
// to ports the service may not bind itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace core {

// The API socket path of a data directory: service.sock inside it, or, when that path would be
// 100 bytes or longer, inside a private "vellastone-<uid>-<hash>" directory under /tmp (an
// existing socket under the earlier "orlenquist-" name wins).
std::string IPCPath(const std::string& data_dir);

// Hexadecimal SHA-256 of the data directory's absolute, link-resolved path.
std::string ProfileIdentity(const std::string& dir);

// The API listener: the listening socket and the lock beside it.
class OwnedIPC {
 public:
  OwnedIPC() = default;
  OwnedIPC(OwnedIPC&&) = default;
  OwnedIPC& operator=(OwnedIPC&&) = default;
  ~OwnedIPC() { Close(); }

  int Fd() const { return listener_.get(); }
  const std::string& Path() const { return path_; }
  // Hands the listening descriptor to a server; Close() still removes the socket file and
  // releases the lock.
  base::Fd TakeListener() { return std::move(listener_); }
  // Closes the listener, removes the socket file and releases service-ipc.lock; once.
  void Close();

 private:
  friend base::Result<OwnedIPC> ListenIPC(const std::string& data_dir);
  std::string path_;
  base::Fd listener_;
  base::LockedFile lock_;
  bool closed_ = true;
};

// ListenIPC's refusal of a socket directory that others may enter or that another account owns.
inline constexpr std::string_view kSharedDirectoryRefusal =
    "local API directory must be private and owned by the current user";

// Opens the API socket (mode 0600) in a private directory owned by this account, under the lock
// service-ipc.lock; refuses to start over a live service.
base::Result<OwnedIPC> ListenIPC(const std::string& data_dir);

// Connects to the service's API socket within timeout. The socket and its directory must belong
// to this account and be private to it, so that no other local user can plant a socket there.
base::Result<base::Fd> DialIPC(const std::string& data_dir, std::chrono::milliseconds timeout);
// The API socket's path once it has passed DialIPC's checks, for clients that connect by path.
base::Result<std::string> PrivateIPCPath(const std::string& data_dir);

// A listening TCP socket (or a bound UDP socket) on "host:port"; when binding fails for a reason
// other than the address being in use, the port helper is asked for the socket.
base::Result<base::Fd> ListenTCP(const std::string& address, const std::string& data_dir);
base::Result<base::Fd> ListenUDP(const std::string& address, const std::string& data_dir);

// Why the port helper could not be used: `identity` is set when it refused to serve this program
// (with its verification code, 0 when it gave none).
struct BindingFailure {
  base::Error error;
  bool identity = false;
  int code = 0;
};

// Asks the port helper whether it is present and accepts this service.
std::expected<void, BindingFailure> CheckBindingHelper(const std::string& data_dir);

}  // namespace core
