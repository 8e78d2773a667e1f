// One build of the device engine: VS_DEVICE_MODULE holds the module id the build plays.
#include "device/decoys.h"
#include "sdk/engine.h"

namespace {

sdk::Output Step(const sdk::Input& in) { return decoys::Process(VS_DEVICE_MODULE, in); }

}  // namespace

VS_ENGINE_EXPORTS(Step)
