// The decoys of the device engine that speak their own protocols rather than HTTP: the remote
// shells, the Android debug bridge, the camera stream endpoint, camera discovery and the generic
// TCP decoy. Each keeps its connection's state in st.
#pragma once

#include "device/decoys.h"
#include "device/state.h"
#include "sdk/abi.h"

namespace decoys {

// Sign-in attempts and shell commands that the worker's SSH front passes on.
sdk::Output ServeSSH(const Decoy& decoy, const sdk::Input& in, State& st);
// A Telnet login and shell.
sdk::Output ServeTelnet(const Decoy& decoy, const sdk::Input& in, State& st);
// The Android debug bridge of a TV box: a shell, package commands and file transfers.
sdk::Output ServeADB(const Decoy& decoy, const sdk::Input& in, State& st);
// An RTSP camera stream endpoint that describes its stream and plays none.
sdk::Output ServeRTSP(const Decoy& decoy, const sdk::Input& in, State& st);
// The ONVIF camera: WS-Discovery probes over UDP, and the web front for everything else.
sdk::Output ServeOnvif(const Decoy& decoy, const sdk::Input& in, State& st);
// A TCP port that sends the persona's banner and answers each chunk with its response.
sdk::Output ServeGenericTCP(const Decoy& decoy, const sdk::Input& in, State& st);

}  // namespace decoys
