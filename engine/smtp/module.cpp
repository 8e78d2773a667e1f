#include "sdk/engine.h"
#include "smtp/smtp.h"

VS_ENGINE_EXPORTS(smtp::Step)
