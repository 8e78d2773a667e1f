// vellastone-pot, the monitoring service: one long-running process per data directory.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "appinstall/appinstall.h"
#include "applifecycle/applifecycle.h"
#include "appupdate/bootstrap.h"
#include "base/build.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/memory.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/sync.h"
#include "core/config/helpers.h"
#include "core/config/validate.h"
#include "core/ipc/ipc.h"
#include "core/modules/profiles.h"
#include "core/network/network.h"
#include "core/inventory/inventory.h"
#include "core/scan/scan.h"
#include "core/sharing/sharing.h"
#include "core/service/service.h"
#include "core/store/store.h"
#include "diagnostics/diagnostics.h"
#include "httpserver/httpserver.h"
#include "instance/instance.h"

namespace {

using namespace std::chrono_literals;

// The service keeps its heap near 80 MiB by handing freed memory back early rather than by a
// hard cap: small trim and mmap thresholds, few arenas, and a trim after each maintenance tick.
void SetSoftMemoryLimit() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
}

base::Status UpdateProbe(const std::string& data) {
  VS_TRY(base::MkdirAll(data, 0700));
  auto lock = instance::Lock(base::JoinPath(data, "service-owner.lock"));
  if (!lock) return std::unexpected(lock.error());
  auto store = core::OpenStore(data, core::AddSharingHooks(core::AddInventoryHooks(core::AddScanHooks({}))));
  if (!store) return std::unexpected(store.error());
  VS_TRY((*store)->QuickCheck());
  VS_TRY(core::AddBundledProfiles(**store));
  std::printf("{\"build\":%lld,\"version\":\"%s\"}\n", base::kBuild, base::kVersion);
  std::fflush(stdout);
  (*store)->Close();
  return {};
}

base::Status Run(const std::string& data) {
  VS_TRY(base::MkdirAll(data, 0700));
  struct stat st {};
  if (::stat(base::JoinPath(data, "service.disabled").c_str(), &st) == 0) return {};
  if (applifecycle::UpdateBlocksStart(data)) return {};

  auto owner = instance::Lock(base::JoinPath(data, "service-owner.lock"));
  if (!owner) return std::unexpected(owner.error());
  auto ipc = core::ListenIPC(data);
  if (!ipc) return std::unexpected(ipc.error());
  core::LoadVendors(core::BuiltinVendorList());
  // The table holds what lookups need; the carried list is not read again.
  base::DropCarriedPages(core::BuiltinVendorList());
  auto store = core::OpenStore(data, core::AddSharingHooks(core::AddInventoryHooks(core::AddScanHooks({}))));
  if (!store) return std::unexpected(store.error());
  VS_TRY(core::AddBundledProfiles(**store));
  VS_TRY(core::AddDesktopNotification(**store));
  // A value stored before a rule on new input refused it stays, and runs; the owner is told where.
  for (const core::KeptValue& kept : core::KeptValues((*store)->Config())) {
    const std::string where = kept.moduleId.empty() ? "Notification channel " + base::Quote(kept.channelId)
                                                    : "Decoy " + base::Quote(kept.moduleId);
    std::fprintf(stderr, "%s: %s\n", where.c_str(), kept.message.c_str());
  }
  auto exe = base::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  const std::string worker = base::JoinPath(base::DirName(*exe), "vellastone-engine-worker");

  auto service = core::Service::NewServiceWithEngineWorker(**store, worker);
  if (!service) return std::unexpected(service.error());

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  httpserver::Options options;
  options.read_header_timeout = 5s;
  // A body that is promised and not sent holds its connection no longer than a slow header does.
  options.body_timeout = 5s;
  options.idle_timeout = 30s;
  options.max_header_bytes = 16384;
  httpserver::Server server(io.get_executor(), (*service)->Handler(), options);
  VS_TRY(server.ServeUnix(ipc->TakeListener()));
  std::vector<std::jthread> io_threads;
  for (int i = 0; i < 4; ++i) io_threads.emplace_back([&io] { io.run(); });

  std::printf("Vellastone monitoring service is running.\n");
  std::fflush(stdout);

  // SIGINT and SIGTERM were blocked in every thread before any was started; one thread takes
  // them, and so does the stop request of the API. The first of them ends the wait; signals that
  // come later are taken and ignored. The signal thread sits in sigwait for the life of the
  // process, past the end of this function: it shares the queue, so that a signal during exit
  // never reaches a queue that is gone.
  auto wake = std::make_shared<base::BoundedQueue<int>>(2);
  std::thread([wake] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) wake->TryPush(sig);
    }
  }).detach();
  std::jthread stop_requests([&service, wake] {
    if ((*service)->ShutdownRequest().Pop()) wake->TryPush(0);
  });
  (void)wake->Pop();

  // Requests in progress finish (event streams end at once) before the service closes what they
  // use; then the decoys, the tasks, the engine host and the database close.
  server.Shutdown(5s);
  (*service)->ShutdownRequest().Close();
  (*service)->Close();
  server.Close();
  ipc->Close();
  work.reset();
  io.stop();
  for (auto& t : io_threads) t.join();
  owner->Release();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  SetSoftMemoryLimit();
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string data = core::DataDir();
  bool update_check = false;
  std::string update_token;
  base::FlagSet flags("vellastone-pot");
  flags.String("data", &data, "Private application data directory");
  flags.Bool("update-check", &update_check, "Validate data for a staged application update without opening listeners");
  flags.String("update-token", &update_token, "Internal update transaction");
  flags.ParseOrExit(argc, argv);

  if (update_check) {
    if (auto probe = UpdateProbe(data); !probe) {
      std::fprintf(stderr, "%s\n", probe.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  // The installer starts the new service with the transaction's id; any other start first hands
  // over to the active release, or waits for or recovers an unfinished update.
  if (!appinstall::ValidToken(data, update_token)) {
    auto handed = appupdate::Bootstrap(data, "vellastone-pot");
    if (!handed) {
      std::fprintf(stderr, "%s\n", handed.error().Message().c_str());
      return 1;
    }
    if (*handed) return 0;
  }
  if (auto run = Run(data); !run) {
    diagnostics::New(data, "service").Record("service.startup_failed");
    // A disk without room fails the start in whichever write comes first; the owner is told which
    // disk to free rather than which write it was.
    const std::string why =
        applifecycle::NoRoom(run.error()) ? applifecycle::FullDiskRefusal(data) : run.error().Message();
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  return 0;
}
