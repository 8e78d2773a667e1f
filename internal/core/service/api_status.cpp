// The status reply and the stop route.
#include "applifecycle/applifecycle.h"
#include "core/alerts/policy.h"
#include "core/ipc/ipc.h"
#include "core/service/api.h"
#include "core/service/api_records.h"
#include "core/service/service.h"

namespace core {

Awaitable StatusRoute(Service& s, Request&, Response& w) {
  const std::optional<Account> account = s.StoredAccount();
  StatusReply st;
  st.config = s.SnapshotConfig();
  st.networks = Networks();
  st.networkGuard = AssessNetwork(st.networks, st.config);
  st.profileIdentity = ProfileIdentity(s.DataDir());
  st.instanceId = s.InstanceId();
  st.started = s.Started();
  st.dropped = s.Dropped();
  st.workerCoverage = Coverage(s.GetEngineHost());
  s.ReadStorage([&](const EventStorage& storage) {
    st.eventStorage = storage;
    st.stats = InventoryStats(s.GetStore(), st.config);
  });
  st.accountExists = account && !account->hash.empty();
  if (account) {
    st.accountName = account->username;
    st.accountRevision = account->revision;
  }
  st.alertPolicy.rules = AlertRules();
  WriteJson(w, 200, base::json::ToValue(st));
  co_return;
}

Awaitable RuntimeStopRoute(Service& s, Request&, Response& w) {
  // The marker only keeps the service from starting automatically: a stop that cannot write it
  // goes on, so that stopping never needs room on the disk.
  if (!applifecycle::MarkStopped(s.DataDir())) s.Log().Record("service.stop_unmarked");
  WriteJson(w, 202, base::json::ToValue(OK{}));
  // The reply goes out before the process begins to shut down.
  co_await w.Flush();
  (void)s.ShutdownRequest().TryPush(1);
}

}  // namespace core
