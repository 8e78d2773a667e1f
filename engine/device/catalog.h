// The catalog of the decoys the device engine plays, one row each: a decoy of another kind, or a
// new web API, is one more row here. Each engine module finds its row at compile time, so the
// functions of the other rows never reach it.
#pragma once

#include <string_view>

#include "device/api_handlers.h"
#include "device/decoys.h"
#include "device/protocols.h"
#include "device/web.h"

namespace decoys {

inline constexpr Decoy kDecoys[] = {
    {"router", ServeWebDevice, {IsRouterAPIPath, RouterAPI, false}},
    {"camera", ServeWebDevice, {IsCameraAPIPath, CameraAPI, true}},
    {"onvif", ServeOnvif, {}},
    {"dvr", ServeWebApi, {nullptr, RecorderAPI, true}},
    {"nas", ServeWebApi, {nullptr, StorageAPI, false}},
    {"docker-api", ServeWebApi, {nullptr, ContainerHostAPI, false}},
    {"elasticsearch", ServeWebApi, {nullptr, SearchClusterAPI, false}},
    {"jenkins", ServeWebApi, {nullptr, BuildServerAPI, false}},
    {"spark", ServeWebApi, {nullptr, SubmissionAPI, false}},
    {"gitea", ServeWebApi, {nullptr, GitServiceAPI, false}},
    {"hadoop-yarn", ServeWebApi, {nullptr, JobManagerAPI, false}},
    {"ssh", ServeSSH},
    {"telnet", ServeTelnet},
    {"adb", ServeADB},
    {"rtsp", ServeRTSP},
    {"generic-tcp", ServeGenericTCP},
};

// The row of the module id, or nullptr.
constexpr const Decoy* FindDecoy(std::string_view module) {
  for (const Decoy& d : kDecoys) {
    if (d.module == module) return &d;
  }
  return nullptr;
}

// Whether the decoy reads web requests, every one of which meets the rules pack: the pack answers
// it or rates it beside the API (and answers "OPTIONS *" for every web decoy). Its engine parses
// the built-in pack and compiles its expressions while it is instantiated (Prepare), so that a
// session's first request only matches.
constexpr bool AppliesRulesPack(const Decoy& d) {
  return d.serve == ServeWebDevice || d.serve == ServeWebApi || d.serve == ServeOnvif;
}

}  // namespace decoys
