#include "mqtt/mqtt.h"
#include "sdk/engine.h"

VS_ENGINE_EXPORTS(mqtt::Step)
