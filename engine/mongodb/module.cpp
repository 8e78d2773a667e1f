#include "mongodb/server.h"
#include "sdk/engine.h"

VS_ENGINE_EXPORTS(mongodb::Step)
