// The SSH decoy: the worker's SSH front terminates the protocol and calls the engine for each
// sign-in attempt and each command of the simulated shell.
#include "device/events.h"
#include "device/helpers.h"
#include "device/protocols.h"
#include "device/shell.h"
#include "sdk/json.h"
#include "sdk/text.h"

namespace decoys {
namespace {

constexpr size_t kMaxUser = 256;
constexpr size_t kMaxPassword = 1024;

sdk::Output SignIn(const sdk::Input& in) {
  sdk::SignInAttempt attempt;
  if (!sdk::json::Decode(in.data, attempt, /*strict=*/false) || attempt.Username.size() > kMaxUser ||
      attempt.Password.size() > kMaxPassword) {
    return Refusal("Invalid authentication envelope");
  }
  sdk::Output out;
  out.events.push_back(
      MakeEvent("authentication", "Attempted to sign in through SSH",
                sdk::Cat({"username=", sdk::Quote(attempt.Username), " password=", sdk::Quote(attempt.Password)}), "medium"));
  out.close = !CredentialsPass(in, attempt.Username, attempt.Password);
  return out;
}

}  // namespace

sdk::Output ServeSSH(const Decoy&, const sdk::Input& in, State& st) {
  if (in.kind == sdk::kCallAuth) return SignIn(in);
  if (in.kind == sdk::kCallCommand) return ShellCommand(in, st, in.data);
  if (in.kind == sdk::kCallConnect) {
    sdk::Output out;
    out.data = "BusyBox v1.30.1 built-in shell (ash)\n";
    return out;
  }
  return Refusal("Unsupported SSH interaction");
}

}  // namespace decoys
