#include "binder/binder.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/file.h"
#include "binder/policy.h"
#include "binder/privileges.h"
#include "binder/protocol.h"
#include "binder/socket.h"

namespace binder {
namespace {

constexpr char kSocketName[] = "binding.sock";

// Removes the socket's name on the way out of a failed start. Once the filter is in force the
// name can no longer be removed, so a serving helper leaves it for the next start to replace.
class SocketName {
 public:
  ~SocketName() {
    if (!kept_) (void)::unlink(kSocketName);
  }
  void Keep() { kept_ = true; }

 private:
  bool kept_ = false;
};

base::Error Serve(int listener, const BindPolicy& policy) {
  for (;;) {
    base::Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      // Neither is a failure of the listener: a signal that stopped the helper, or a caller
      // that gave up before it was accepted.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return base::Error::Sys("accept", errno);
    }
    ServeConnection(std::move(conn), policy);
  }
}

}  // namespace

base::Error Run(const std::string& policy_path) {
  if (::geteuid() != 0) return base::Error("binding helper requires administrator installation");
  auto policy = ReadBindPolicy(policy_path);
  if (!policy) return policy.error();
  if (auto valid = ValidateBindPolicy(*policy); !valid) return valid.error();
  const auto uid = static_cast<uid_t>(policy->uid);
  {
    auto dir = OpenBindingDirectory(base::DirName(policy->socket), uid);
    if (!dir) return dir.error();
    // From here on the socket is named relative to the directory that was checked.
    if (::fchdir(dir->get()) != 0) return base::Error::Sys("chdir", errno);
  }
  auto listener = ListenBindingSocket(kSocketName);
  if (!listener) return listener.error();
  SocketName name;
  if (auto secured = SecureBindingSocket(kSocketName, uid); !secured) return secured.error();
  if (auto restricted = RestrictBinder(*policy); !restricted) return restricted.error();
  name.Keep();
  return Serve(listener->get(), *policy);
}

base::Error RunManaged() { return base::Error("Apple-managed services are macOS only"); }

}  // namespace binder
