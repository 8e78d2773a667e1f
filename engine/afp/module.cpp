#include "afp/server.h"
#include "sdk/engine.h"

VS_ENGINE_EXPORTS(afp::Step)
