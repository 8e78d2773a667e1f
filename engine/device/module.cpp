// One build of the device engine: VS_DEVICE_MODULE holds the module id the build plays. Its
// catalog row is found at compile time, so only the code of this decoy is linked.
#include "device/catalog.h"
#include "device/decoys.h"
#include "sdk/engine.h"

namespace {

static_assert(decoys::FindDecoy(VS_DEVICE_MODULE) != nullptr, "VS_DEVICE_MODULE names no decoy of the catalog");
constexpr decoys::Decoy kDecoy = *decoys::FindDecoy(VS_DEVICE_MODULE);

sdk::Output Step(const sdk::Input& in) { return decoys::Process(kDecoy, in); }

// Static constructors run when the engine is instantiated (the reactor's _initialize): for a
// worker started ahead, before its connection, so that its first request only matches.
[[maybe_unused]] const bool prepared = [] {
  if constexpr (decoys::AppliesRulesPack(kDecoy)) decoys::Prepare();
  return true;
}();

}  // namespace

VS_ENGINE_EXPORTS(Step)
