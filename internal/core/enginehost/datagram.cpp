#include "core/enginehost/admission.h"
#include "core/enginehost/enginehost.h"
#include "core/enginehost/worker.h"

namespace core {
namespace {

constexpr size_t kMaxAnswer = 1200;
constexpr size_t kAnswerFactor = 4;
constexpr int64_t kMaxDatagramEvents = 4;

// The engine's input: the datagram with the decoy's profile, its persona under the persona rules.
sdk::Input DatagramInput(std::string_view request, const Module& m, const std::string& local) {
  sdk::Input in;
  in.kind = sdk::kCallDatagram;
  in.data = sdk::Bytes(request);
  in.endpoints = m.endpoints;
  in.persona = m.persona;
  ApplyPersonaRules(in.persona, m);
  in.files = EngineFiles(m);
  in.commands = m.commands;
  in.localAddress = local;
  return in;
}

// An answer that cannot amplify: no passive request, frames or simulation state, at most 1,200
// bytes and 4 times the request, and at most min(4, maxEvents) events. An empty request has none.
bool AnswerWithinBounds(std::string_view request, const sdk::Output& o, const engineipc::Limits& limits) {
  return !request.empty() && !o.passive && o.frames.empty() && o.simulation.empty() && o.data.size() <= kMaxAnswer &&
         o.data.size() <= kAnswerFactor * request.size() &&
         static_cast<int64_t>(o.events.size()) <= std::min(kMaxDatagramEvents, limits.maxEvents);
}

}  // namespace

base::Result<sdk::Output> EngineHost::Datagram(std::stop_token stop, std::string_view request,
                                               const std::string& sender, const Module& m, const std::string& local) {
  ProbeClientBytes(request);
  const engineipc::Limits limits = m.limits.Effective();
  auto slot = AcquireClass(m.id, sender, kClassUDP, limits);
  if (!slot) return std::unexpected(slot.error());
  auto worker = StartWorker(Context{std::move(stop)}, m.engineFile, limits);
  if (!worker) return std::unexpected(worker.error());
  VS_TRY(Track(*worker));
  auto out = (*worker)->Call(limits, DatagramInput(request, m, local));
  Release(*worker);
  // A failed call usually leaves an empty output, so that its own error reaches the caller.
  const sdk::Output empty;
  if (!AnswerWithinBounds(request, out ? *out : empty, limits)) return base::Fail("datagram output exceeds limit");
  return out;
}

}  // namespace core
