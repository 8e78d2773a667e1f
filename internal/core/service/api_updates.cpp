// The module updater's state, its check and its installs. The check and the installs run as
// tasks of their own; the updater keeps them one at a time.
#include "core/service/api.h"
#include "core/service/api_records.h"
#include "core/service/service.h"

namespace core {

Awaitable UpdatesRoute(Service& s, Request&, Response& w) {
  WriteJson(w, 200, base::json::ToValue(s.Updater().State()));
  co_return;
}

Awaitable UpdatesCheckRoute(Service& s, Request&, Response& w) {
  if (!s.StartJob([&s] { (void)s.Updater().Check(); })) {
    ApiError(w, 503, "the service is stopping");
    co_return;
  }
  WriteJson(w, 202, base::json::ToValue(OK{}));
}

Awaitable UpdatesInstallRoute(Service& s, Request& q, Response& w) {
  if (!s.StartJob([&s, id = std::string(q.PathValue("id"))] { s.Updater().InstallTask(id); })) {
    ApiError(w, 503, "the service is stopping");
    co_return;
  }
  WriteJson(w, 202, base::json::ToValue(OK{}));
}

}  // namespace core
