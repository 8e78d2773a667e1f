// The remote-management account: setting it up, changing it and signing in against it. The
// password hash (bcrypt at cost 12, a quarter of a second and more) is made before any lock is
// taken; the account is then stored only when no other request replaced it meanwhile. A sign-in's
// check runs on the password threads, not on the API's: anyone who reaches the remote dashboard
// can send sign-ins, and they must not hold up the service's other requests.
#include <crypt.h>

#include <cstring>

#include "base/random.h"
#include "base/strings.h"
#include "core/config/helpers.h"
#include "core/service/api.h"
#include "core/service/api_records.h"
#include "core/service/blocking_calls.h"
#include "core/service/service.h"

namespace core {
namespace {

constexpr char kControlRefusal[] = "use a name and a password without control characters";
constexpr char kChecksBusy[] = "too many sign-ins are being checked; try again in a moment";

bool PasswordLengthFits(const std::string& password) { return password.size() >= 12 && password.size() <= 72; }

base::Result<std::string> HashPassword(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 12, nullptr, 0, salt, sizeof salt) == nullptr) {
    return base::Fail("could not prepare the password hash");
  }
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* hash = crypt_r(password.c_str(), salt, &data);
  if (hash == nullptr || hash[0] == '*') return base::Fail("could not hash the password");
  return std::string(hash);
}

bool PasswordMatches(const std::string& password, const std::string& hash) {
  if (hash.empty()) return false;
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* again = crypt_r(password.c_str(), hash.c_str(), &data);
  return again != nullptr && base::ConstantTimeEqual(again, hash);
}

Awaitable ChangeAccount(Service& s, Request& q, Response& w, bool setup) {
  const std::optional<Account> seen = s.StoredAccount();
  if (setup && seen) {
    ApiError(w, 409, "an account already exists");
    co_return;
  }
  AccountRequest a;
  if (!Decode(w, q, a)) co_return;
  if (!PasswordLengthFits(a.password) || a.username.size() < 2 || a.username.size() > 80) {
    ApiError(w, 400, "use a name and a password of 12–72 characters");
    co_return;
  }
  // crypt_r takes a C string: a NUL would end the password early, down to nothing. The other
  // control characters go with it, as the terminal setup refuses them in a name. A name stored
  // before that rule may be sent again as it is, with a new password.
  const bool stored_name = seen && seen->username == a.username;
  if ((!stored_name && base::HasControl(a.username)) || base::HasControl(a.password)) {
    ApiError(w, 400, kControlRefusal);
    co_return;
  }
  auto hash = HashPassword(a.password);
  if (!hash) {
    ApiError(w, 500, hash.error().Message());
    co_return;
  }
  auto stored = s.ReplaceAccount(seen, Account{a.username, *hash, ID()});
  if (!stored) {
    ApiError(w, 500, stored.error().Message());
  } else if (!*stored) {
    ApiError(w, 409, setup ? "an account already exists" : "the account changed while this request ran; try again");
  } else {
    WriteJson(w, 200, base::json::ToValue(OK{}));
  }
}

}  // namespace

Awaitable AccountSetupRoute(Service& s, Request& q, Response& w) { return ChangeAccount(s, q, w, true); }

Awaitable AccountConfigureRoute(Service& s, Request& q, Response& w) { return ChangeAccount(s, q, w, false); }

Awaitable AccountLoginRoute(Service& s, Request& q, Response& w) {
  AccountRequest a;
  if (!Decode(w, q, a)) co_return;
  // The password is compared as it was set, whatever the setup refuses now; only a NUL cannot
  // reach crypt_r, which would check what comes before it.
  if (a.password.find('\0') != std::string::npos) {
    ApiError(w, 400, kControlRefusal);
    co_return;
  }
  const std::optional<Account> account = s.StoredAccount();
  // No password outside the setup's limits was ever stored on purpose; an account saved while a
  // NUL could cut the password short holds the hash of a shorter one, even of "".
  if (account && account->username == a.username && PasswordLengthFits(a.password)) {
    // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice, and this
    // one owns the texts it checks.
    std::function<bool()> check = [password = std::move(a.password), hash = account->hash] {
      return PasswordMatches(password, hash);
    };
    const std::optional<bool> matched = co_await s.PasswordChecks().Run<bool>(std::move(check));
    if (!matched) {
      ApiError(w, 503, kChecksBusy);
      co_return;
    }
    if (*matched) {
      base::json::Value v = base::json::Value::object();
      v["ok"] = true;
      v["accountRevision"] = account->revision;
      WriteJson(w, 200, v);
      co_return;
    }
  }
  ApiError(w, 401, "the name or password did not match");
}

}  // namespace core
