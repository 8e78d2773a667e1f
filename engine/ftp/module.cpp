#include "ftp/ftp.h"
#include "sdk/engine.h"

VS_ENGINE_EXPORTS(ftp::Step)
