#include "sdk/engine.h"
#include "smb/smb.h"

VS_ENGINE_EXPORTS(smb::Step)
