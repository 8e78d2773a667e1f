#include "reolink/camera.h"
#include "sdk/engine.h"

VS_ENGINE_EXPORTS(reolink::Step)
