#include "sdk/engine.h"
#include "upnp/gateway.h"

VS_ENGINE_EXPORTS(upnp::Step)
