// The decoy listeners' routes: the port helper's readiness and a retry of the listeners that
// failed to open.
#include "core/ipc/ipc.h"
#include "core/service/api.h"
#include "core/service/api_records.h"
#include "core/service/service.h"

namespace core {

Awaitable BindingStatusRoute(Service& s, Request&, Response& w) {
  auto r = CheckBindingHelper(s.DataDir());
  if (r) {
    base::json::Value v = base::json::Value::object();
    v["ready"] = true;
    WriteJson(w, 200, v);
  } else if (r.error().identity) {
    base::json::Value v = base::json::Value::object();
    v["state"] = "identity-rejected";
    v["error"] = r.error().error.Message();
    WriteJson(w, 409, v);
  } else {
    ApiError(w, 409, r.error().error.Message());
  }
  co_return;
}

Awaitable BindingRetryRoute(Service& s, Request&, Response& w) {
  if (auto r = CheckBindingHelper(s.DataDir()); !r) {
    ApiError(w, 409, r.error().error.Message());
    co_return;
  }
  s.RetryFailedListeners();
  WriteJson(w, 200, base::json::ToValue(OK{}));
}

}  // namespace core
