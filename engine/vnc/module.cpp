#include "sdk/engine.h"
#include "vnc/server.h"

VS_ENGINE_EXPORTS(vnc::Step)
