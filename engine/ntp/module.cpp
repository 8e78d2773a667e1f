#include "ntp/ntp.h"
#include "sdk/engine.h"

VS_ENGINE_EXPORTS(ntp::Step)
