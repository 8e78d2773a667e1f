#include "apple-remote-desktop/ard.h"
#include "sdk/engine.h"

VS_ENGINE_EXPORTS(ard::Step)
