// One build of the device engine: VS_DEVICE_MODULE holds the module id the build plays.
#include "device/decoys.h"
#include "sdk/engine.h"

namespace {

sdk::Output Step(const sdk::Input& in) { return decoys::Process(VS_DEVICE_MODULE, in); }

// Static constructors run when the engine is instantiated (the reactor's _initialize): for a
// worker started ahead, before its connection, so that its first request only matches.
[[maybe_unused]] const bool prepared = (decoys::Prepare(VS_DEVICE_MODULE), true);

}  // namespace

VS_ENGINE_EXPORTS(Step)
