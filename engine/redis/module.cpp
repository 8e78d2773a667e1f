#include "redis/engine.h"
#include "sdk/engine.h"

VS_ENGINE_EXPORTS(redis::Step)
