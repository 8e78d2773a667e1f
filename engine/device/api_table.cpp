// The web APIs of the device engine, by module. A new API is a file with its handler and one
// row here.
#include "device/api_handlers.h"

namespace decoys {
namespace {

constexpr Api kApis[] = {
    {"router", IsRouterAPIPath, RouterAPI, false},
    {"nas", nullptr, StorageAPI, false},
    {"camera", IsCameraAPIPath, CameraAPI, true},
    {"dvr", nullptr, RecorderAPI, true},
    {"docker-api", nullptr, ContainerHostAPI, false},
    {"elasticsearch", nullptr, SearchClusterAPI, false},
    {"jenkins", nullptr, BuildServerAPI, false},
    {"spark", nullptr, SubmissionAPI, false},
    {"gitea", nullptr, GitServiceAPI, false},
    {"hadoop-yarn", nullptr, JobManagerAPI, false},
};

}  // namespace

const Api* FindApi(std::string_view module) {
  for (const Api& api : kApis) {
    if (api.module == module) return &api;
  }
  return nullptr;
}

}  // namespace decoys
