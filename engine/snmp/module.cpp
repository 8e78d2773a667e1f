#include "sdk/engine.h"
#include "snmp/agent.h"

VS_ENGINE_EXPORTS(snmp::Step)
