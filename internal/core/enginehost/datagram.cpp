#include "core/enginehost/enginehost.h"
#include "core/enginehost/worker.h"

namespace core {
namespace {

constexpr size_t kMaxAnswer = 1200;
constexpr size_t kAnswerFactor = 4;
constexpr int64_t kMaxDatagramEvents = 4;

}  // namespace

base::Result<sdk::Output> EngineHost::Datagram(std::stop_token stop, std::string_view request,
                                               const std::string& sender, const Module& m, const std::string& local) {
  const engineipc::Limits limits = m.limits.Effective();
  auto slot = AcquireClass(m.id, sender, kClassUDP, limits);
  if (!slot) return std::unexpected(slot.error());
  auto worker = StartWorker(Context{std::move(stop)}, m.engineFile, limits);
  if (!worker) return std::unexpected(worker.error());
  VS_TRY(Track(*worker));
  sdk::Input in;
  in.kind = sdk::kCallDatagram;
  in.data = sdk::Bytes(request);
  in.endpoints = m.endpoints;
  in.persona = m.persona;
  ApplyPersonaRules(in.persona, m);
  in.files = EngineFiles(m);
  in.commands = m.commands;
  in.localAddress = local;
  auto out = (*worker)->Call(limits, in);
  release(*worker);
  const sdk::Output empty;
  const sdk::Output& o = out ? *out : empty;
  if (request.empty() || o.passive || !o.frames.empty() || !o.simulation.empty() || o.data.size() > kMaxAnswer ||
      o.data.size() > kAnswerFactor * request.size() ||
      static_cast<int64_t>(o.events.size()) > std::min(kMaxDatagramEvents, limits.maxEvents)) {
    return base::Fail("datagram output exceeds limit");
  }
  return out;
}

}  // namespace core
