// The handlers of the web APIs; each is defined in a file of its own and listed in
// the catalog (device/catalog.h).
#pragma once

#include <string_view>

#include "device/api.h"

namespace decoys {

// The router's JSON-RPC management interface ("/ubus").
bool IsRouterAPIPath(std::string_view path);
ApiReply RouterAPI(const ApiRequest& request, ApiState& state);

// The storage box's web API ("/webapi/") and its front page.
ApiReply StorageAPI(const ApiRequest& request, ApiState& state);

// The ISAPI interface of the camera ("/ISAPI/") and of the video recorder (every path).
bool IsCameraAPIPath(std::string_view path);
ApiReply CameraAPI(const ApiRequest& request, ApiState& state);
ApiReply RecorderAPI(const ApiRequest& request, ApiState& state);

// The server applications: the container host, the search cluster, the build server, the job
// submission service, the Git service and the cluster job manager.
ApiReply ContainerHostAPI(const ApiRequest& request, ApiState& state);
ApiReply SearchClusterAPI(const ApiRequest& request, ApiState& state);
ApiReply BuildServerAPI(const ApiRequest& request, ApiState& state);
ApiReply SubmissionAPI(const ApiRequest& request, ApiState& state);
ApiReply GitServiceAPI(const ApiRequest& request, ApiState& state);
ApiReply JobManagerAPI(const ApiRequest& request, ApiState& state);

}  // namespace decoys
