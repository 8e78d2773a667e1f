// The container host's API through the web front, connection by connection.
#include <gtest/gtest.h>

#include "base/json.h"
#include "device/testing/api_checks.h"
#include "sdk/clock.h"
#include "sdk/identity.h"
#include "testkit/clock.h"

namespace decoys {
namespace {

using testing::Attacker;
using testing::Body;
using testing::HTTP;
using testing::JSONRequest;
using testing::Summary;
using testing::Visit;

std::string Post(std::string_view target, std::string_view body, std::string_view headers = {}) {
  return JSONRequest("POST", target, body, headers);
}

// The names of the containers a listing shows.
std::vector<std::string> Names(const Visit& v) {
  std::vector<std::string> out;
  const base::json::Value body = Body(v);
  for (const auto& c : body) out.push_back(c["Names"][0].get<std::string>() + " " + c["State"].get<std::string>());
  return out;
}

TEST(ContainerAPI, IdentifiesItselfUnderAnyVersionPrefix) {
  Attacker a("docker-api", {{"hostname", "builder"}});
  const Visit ping = a.Request(HTTP("HEAD", "/_ping"));
  EXPECT_EQ(ping.response.status, 200);
  EXPECT_EQ(ping.response.headers.at("content-length"), "2");
  EXPECT_EQ(ping.response.headers.at("api-version"), "1.45");
  EXPECT_EQ(ping.response.headers.at("docker-experimental"), "false");
  EXPECT_EQ(ping.response.headers.at("ostype"), "linux");
  EXPECT_EQ(Summary(ping), "service.probe Checked the Docker API");

  for (const char* target : {"/version", "/v1.41/version", "/v1.45/version"}) {
    const Visit v = a.Request(HTTP("GET", target));
    EXPECT_EQ(v.response.body,
              R"({"Version":"26.1.4","ApiVersion":"1.45","MinAPIVersion":"1.24","Os":"linux","Arch":"arm64",)"
              R"("KernelVersion":"5.15.150","GitCommit":"de5c9cf","GoVersion":"go1.21.11"})")
        << target;
    EXPECT_EQ(Summary(v), "service.probe Identified the Docker API");
  }
  const Visit info = a.Request(HTTP("GET", "/v1.41/info"));
  EXPECT_EQ(Body(info)["Name"], "builder");
  // The host's id is the installation's own, in the daemon's form of a UUID.
  sdk::Input decoy;
  decoy.persona = {{"hostname", "builder"}, {"identity", "installation-1"}};
  const auto id_of = [](const sdk::StringMap& persona) {
    Attacker host("docker-api", persona);
    return Body(host.Request(HTTP("GET", "/info")))["ID"].get<std::string>();
  };
  EXPECT_EQ(id_of(decoy.persona), sdk::DeviceUUID(decoy));
  EXPECT_NE(id_of({{"hostname", "builder"}, {"identity", "installation-2"}}), sdk::DeviceUUID(decoy));
  EXPECT_EQ(Body(info)["Containers"], 0);
  EXPECT_EQ(Body(info)["ServerVersion"], "26.1.4");

  const Visit images = a.Request(HTTP("GET", "/images/json"));
  EXPECT_EQ(Body(images)[0]["RepoTags"][0], "alpine:latest");
  EXPECT_EQ(Body(images)[0]["Id"].get<std::string>().size(), 7u + 64u);

  for (const char* target : {"/v2.0/version", "/v1/version", "/v1.x/version"}) {
    const Visit v = a.Request(HTTP("GET", target));
    EXPECT_EQ(v.response.status, 400) << target;
    EXPECT_EQ(v.response.body, R"({"message":"Unsupported API version"})");
    EXPECT_EQ(v.response.headers.at("api-version"), "1.45");
  }
  const Visit other = a.Request(HTTP("GET", "/v1.41/swarm"));
  EXPECT_EQ(other.response.status, 404);
  EXPECT_EQ(other.response.body, R"({"message":"Unsupported Docker operation: /v1.41/swarm"})");
  EXPECT_TRUE(a.simulation.empty()) << "reads leave no state";
}

TEST(ContainerAPI, ContainersLiveThroughTheirLifecycleAcrossConnections) {
  const int64_t created_at = 1800000000;
  testkit::ManualClock clock(created_at * sdk::kNanosPerSecond);
  Attacker a("docker-api");
  const Visit created =
      a.Request(Post("/v1.41/containers/create?name=web", R"({"Image":"nginx","Cmd":null,"HostConfig":{}})"));
  EXPECT_EQ(created.response.status, 201);
  const std::string id = Body(created)["Id"].get<std::string>();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(Body(created)["Warnings"].dump(), "[]");
  EXPECT_EQ(Summary(created), "access.interaction Created a simulated container");

  EXPECT_TRUE(Names(a.Request(HTTP("GET", "/containers/json"))).empty()) << "a created container is not running";
  const Visit all = a.Request(HTTP("GET", "/containers/json?all=1"));
  EXPECT_EQ(Names(all), std::vector<std::string>{"/web created"});
  EXPECT_EQ(Body(all)[0]["Id"], id);
  EXPECT_EQ(Body(all)[0]["Image"], "nginx");
  EXPECT_EQ(Body(all)[0]["Created"], created_at);
  EXPECT_EQ(Body(all)[0]["Status"], "Created");
  EXPECT_EQ(Body(all)[0]["Ports"].dump(), "[]");

  const struct {
    std::string method, target;
    int status;
    std::string summary, listing;  // the listing of running containers afterwards
  } steps[] = {
      {"POST", "/containers/web/start", 204, "risk.execution Attempted to start a container", "/web running"},
      {"POST", "/containers/" + id.substr(0, 12) + "/start", 304, "risk.execution Attempted to start a container",
       "/web running"},
      {"POST", "/containers/" + id + "/restart", 304, "risk.execution Attempted to start a container", "/web running"},
      {"POST", "/containers/web/stop", 204, "risk.disruption Attempted to stop a container", ""},
      {"POST", "/containers/web/kill", 304, "risk.disruption Attempted to stop a container", ""},
      {"POST", "/containers/web/restart", 204, "risk.execution Attempted to start a container", "/web running"},
  };
  for (const auto& step : steps) {
    const Visit v = a.Request(HTTP(step.method, step.target));
    EXPECT_EQ(v.response.status, step.status) << step.target;
    EXPECT_EQ(v.response.body, "") << step.target;
    EXPECT_EQ(Summary(v), step.summary) << step.target;
    const std::vector<std::string> running = Names(a.Request(HTTP("GET", "/containers/json")));
    EXPECT_EQ(running.empty() ? "" : running[0], step.listing) << step.target;
  }

  const Visit inspect = a.Request(HTTP("GET", "/containers/" + id.substr(0, 12) + "/json"));
  EXPECT_EQ(Body(inspect)["Name"], "/web");
  EXPECT_EQ(Body(inspect)["State"].dump(), R"({"Status":"running","Running":true,"Paused":false,"ExitCode":0})");
  EXPECT_EQ(Body(inspect)["Config"]["Image"], "nginx");
  EXPECT_EQ(Body(inspect)["Created"], sdk::RFC3339(created_at));
  EXPECT_EQ(Summary(inspect), "access.interaction Inspected a container");

  const Visit logs = a.Request(HTTP("GET", "/containers/web/logs?stdout=1"));
  EXPECT_EQ(logs.response.body, std::string("\x01\0\0\0\0\0\0\x0e", 8) + "Service ready\n");
  EXPECT_EQ(logs.response.headers.at("content-type"), "application/vnd.docker.raw-stream");
  EXPECT_EQ(Body(a.Request(HTTP("POST", "/containers/web/wait"))).dump(), R"({"StatusCode":0})");
  EXPECT_EQ(a.Request(HTTP("GET", "/containers/web/top")).response.body, R"({"message":"No such endpoint"})");
  EXPECT_EQ(a.Request(HTTP("PUT", "/containers/web/archive?path=/")).response.status, 501);
  EXPECT_EQ(Body(a.Request(HTTP("GET", "/info")))["Containers"], 1);

  Attacker other("docker-api");
  EXPECT_TRUE(Names(other.Request(HTTP("GET", "/containers/json?all=true"))).empty()) << "another attacker sees none";
  EXPECT_EQ(other.Request(HTTP("POST", "/containers/web/start")).response.body, R"({"message":"No such container"})");

  const Visit deleted = a.Request(HTTP("DELETE", "/containers/web?force=1"));
  EXPECT_EQ(deleted.response.status, 204);
  EXPECT_EQ(Summary(deleted), "risk.disruption Deleted a simulated container");
  EXPECT_EQ(a.Request(HTTP("GET", "/containers/" + id + "/json")).response.status, 404);
}

// The status counts from the container's last start or stop, in the daemon's words.
TEST(ContainerAPI, StatusTellsTheTimeSinceTheLastStartOrStop) {
  testkit::ManualClock clock(int64_t{1800000000} * sdk::kNanosPerSecond);
  Attacker a("docker-api");
  a.Request(Post("/containers/create?name=web", R"({"Image":"alpine"})"));
  clock.Advance(int64_t{3600} * sdk::kNanosPerSecond);
  a.Request(HTTP("POST", "/containers/web/start"));
  const struct {
    int64_t after;       // seconds since the last step
    const char* action;  // the change made then, if any
    const char* status;
  } steps[] = {
      {0, nullptr, "Up Less than a second"}, {1, nullptr, "Up 1 second"},
      {58, nullptr, "Up 59 seconds"},        {1, nullptr, "Up About a minute"},
      {240, nullptr, "Up 5 minutes"},        {3300, nullptr, "Up About an hour"},
      {86400, nullptr, "Up 25 hours"},       {86400 * 3, nullptr, "Up 4 days"},
      {0, "stop", "Exited (0) Less than a second ago"}, {86400 * 30, nullptr, "Exited (0) 4 weeks ago"},
      {86400 * 365 * 3, nullptr, "Exited (0) 3 years ago"},
  };
  for (const auto& step : steps) {
    clock.Advance(step.after * sdk::kNanosPerSecond);
    if (step.action) a.Request(HTTP("POST", std::string("/containers/web/") + step.action));
    const Visit listed = a.Request(HTTP("GET", "/containers/json?all=1"));
    EXPECT_EQ(Body(listed)[0]["Status"], step.status);
    EXPECT_EQ(Body(listed)[0]["Created"], 1800000000) << "the creation stays put";
  }
}

TEST(ContainerAPI, CreationIsRatedByWhatTheContainerWouldRun) {
  const struct {
    std::string body;
    std::string summary;
  } rows[] = {
      {R"({"Image":"alpine","Cmd":["sh","-c","id"]})",
       "risk.execution Submitted a container with commands or host access settings"},
      {R"({"Image":"alpine","HostConfig":{"Privileged":true}})",
       "risk.execution Submitted a container with commands or host access settings"},
      {R"({"Image":"alpine","HostConfig":{"Binds":["/:/host"]}})",
       "risk.execution Submitted a container with commands or host access settings"},
      {R"({"Image":"alpine","Cmd":[],"HostConfig":{"Privileged":false,"Binds":null}})",
       "access.interaction Created a simulated container"},
  };
  for (const auto& row : rows) {
    Attacker a("docker-api");
    const Visit v = a.Request(Post("/containers/create", row.body));
    EXPECT_EQ(v.response.status, 201) << row.body;
    EXPECT_EQ(Summary(v), row.summary) << row.body;
    EXPECT_EQ(Names(a.Request(HTTP("GET", "/containers/json?all=1"))),
              std::vector<std::string>{"/container-1 created"});
  }
}

TEST(ContainerAPI, RefusedCreationsLeaveTheStateAsItWas) {
  Attacker a("docker-api");
  a.Request(Post("/containers/create?name=db", R"({"Image":"postgres"})"));
  const std::string before = a.simulation;
  const struct {
    std::string target, body;
    int status;
    std::string message;
  } rows[] = {
      {"/containers/create", R"({"Cmd":["id"]})", 400, "Image is required"},
      {"/containers/create", R"({"Image":""})", 400, "Image is required"},
      {"/containers/create", R"({"Image":"alpine","Cmd":"id"})", 400, "Invalid command"},
      {"/containers/create", R"({"Image":"alpine","Cmd":[1]})", 400, "Invalid command"},
      {"/containers/create", R"({"Image":"alpine","HostConfig":[]})", 400, "Invalid container configuration"},
      {"/containers/create", "not json", 400, "Invalid container configuration"},
      {"/containers/create?name=..", R"({"Image":"alpine"})", 400, "Invalid container name"},
      {"/containers/create?name=db", R"({"Image":"alpine"})", 409, "Container name already exists"},
      {"/containers/create?name=%2Fdb", R"({"Image":"alpine"})", 409, "Container name already exists"},
  };
  for (const auto& row : rows) {
    const Visit v = a.Request(Post(row.target, row.body));
    EXPECT_EQ(v.response.status, row.status) << row.target << " " << row.body;
    EXPECT_EQ(v.response.body, R"({"message":")" + row.message + R"("})");
    EXPECT_EQ(a.simulation, before);
  }
  for (int i = 2; i <= 24; ++i) {
    ASSERT_EQ(a.Request(Post("/containers/create", R"({"Image":"alpine"})")).response.status, 201) << i;
  }
  const Visit full = a.Request(Post("/containers/create", R"({"Image":"alpine"})"));
  EXPECT_EQ(full.response.status, 507);
  EXPECT_EQ(full.response.body, R"({"message":"Container quota exceeded"})");
  EXPECT_EQ(Names(a.Request(HTTP("GET", "/containers/json?all=1"))).size(), 24u);
}

TEST(ContainerAPI, ExecRunsItsCommandInTheSimulatedShell) {
  Attacker a("docker-api", {{"hostname", "builder"}});
  a.Request(Post("/containers/create?name=app", R"({"Image":"alpine"})"));
  const Visit none = a.Request(Post("/containers/app/exec", R"({"Cmd":[]})"));
  EXPECT_EQ(none.response.body, R"({"message":"A command is required"})");
  const Visit created =
      a.Request(Post("/v1.41/containers/app/exec", R"({"AttachStdout":true,"Cmd":["cat","/etc/hostname"]})"));
  EXPECT_EQ(created.response.status, 201);
  EXPECT_EQ(Summary(created), "risk.execution Submitted a command to run inside a container");
  const std::string exec = Body(created)["Id"].get<std::string>();
  // The container's machine is named by its short id.
  const std::string host = Body(a.Request(HTTP("GET", "/containers/app/json")))["Id"].get<std::string>().substr(0, 12);

  const Visit inspect = a.Request(HTTP("GET", "/exec/" + exec + "/json"));
  EXPECT_EQ(Body(inspect)["ProcessConfig"].dump(), R"({"entrypoint":"cat","arguments":["/etc/hostname"],"tty":false})");
  EXPECT_EQ(Body(inspect)["ContainerID"].get<std::string>().size(), 64u);

  const Visit framed = a.Request(Post("/exec/" + exec + "/start", R"({"Detach":false,"Tty":false})"));
  EXPECT_EQ(framed.response.status, 200);
  EXPECT_EQ(framed.response.body, std::string("\x01\0\0\0\0\0\0\x0d", 8) + host + "\n");
  EXPECT_EQ(framed.response.headers.at("content-type"), "application/vnd.docker.raw-stream");
  EXPECT_EQ(Summary(framed), "risk.execution Attempted to execute a container command");

  const Visit tty = a.Request(Post("/exec/" + exec + "/start", R"({"Tty":true})"));
  EXPECT_EQ(tty.response.body, host + "\n");

  const Visit detached = a.Request(Post("/exec/" + exec + "/start", R"({"Detach":true})"));
  EXPECT_EQ(detached.response.status, 200);
  EXPECT_EQ(detached.response.body, "");
  EXPECT_EQ(Summary(detached), "risk.execution Attempted to execute a container command");

  // A client that asks for the raw connection gets the switch, and the output a moment later.
  const Visit upgraded =
      a.Request(Post("/exec/" + exec + "/start", R"({"Tty":true})", "Connection: Upgrade\r\nUpgrade: tcp\r\n"));
  EXPECT_EQ(
      upgraded.out.data,
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
      "Api-Version: 1.45\r\nDocker-Experimental: false\r\nOstype: linux\r\nUpgrade: tcp\r\n\r\n");
  ASSERT_EQ(upgraded.out.frames.size(), 1u);
  EXPECT_EQ(upgraded.out.frames[0].data, host + "\n");
  EXPECT_EQ(upgraded.out.frames[0].delayMs, 50);
  EXPECT_TRUE(upgraded.out.close);

  EXPECT_EQ(a.Request(Post("/exec/" + exec + "/start", "{")).response.body,
            R"({"message":"Invalid execution options"})");
  EXPECT_EQ(a.Request(Post("/exec/" + exec + "/start", R"({"Tty":"yes"})")).response.status, 400);
  EXPECT_EQ(a.Request(Post("/exec/" + std::string(64, 'a') + "/start", "{}")).response.body,
            R"({"message":"No such exec instance"})");
}

// One host kernel for the API and every container; each container a machine of its own name,
// and its networks among its network settings, not its configuration.
TEST(ContainerAPI, ContainersShareTheHostKernelUnderNamesOfTheirOwn) {
  Attacker a("docker-api", {{"hostname", "builder"}});
  const auto run = [&](const std::string& container, const std::string& cmd) {
    const Visit created = a.Request(Post("/containers/" + container + "/exec", R"({"Cmd":)" + cmd + "}"));
    const std::string exec = Body(created)["Id"].get<std::string>();
    return a.Request(Post("/exec/" + exec + "/start", R"({"Tty":true})")).response.body;
  };
  a.Request(Post("/containers/create?name=web",
                 R"({"Hostname":"","Image":"nginx","NetworkingConfig":{"EndpointsConfig":{"lan":{"Aliases":["w"]}}}})"));
  a.Request(Post("/containers/create?name=db", R"({"Hostname":"cache","Image":"redis"})"));
  const base::json::Value web = Body(a.Request(HTTP("GET", "/containers/web/json")));
  const std::string short_id = web["Id"].get<std::string>().substr(0, 12);

  const std::string kernel = Body(a.Request(HTTP("GET", "/version")))["KernelVersion"].get<std::string>();
  EXPECT_EQ(Body(a.Request(HTTP("GET", "/info")))["KernelVersion"], kernel);
  EXPECT_EQ(run("web", R"(["uname","-r"])"), kernel + "\n");
  EXPECT_EQ(run("web", R"(["uname","-a"])"), "Linux " + short_id + " " + kernel + " #0 SMP aarch64 GNU/Linux\n");
  EXPECT_EQ(run("db", R"(["hostname"])"), "cache\n");
  EXPECT_EQ(web["Config"]["Hostname"], short_id);
  EXPECT_EQ(Body(a.Request(HTTP("GET", "/containers/db/json")))["Config"]["Hostname"], "cache");

  EXPECT_FALSE(web["Config"].contains("NetworkingConfig")) << web.dump();
  EXPECT_FALSE(web["Config"].contains("HostConfig")) << web.dump();
  EXPECT_EQ(web["NetworkSettings"].dump(), R"({"Ports":{},"Networks":{"lan":{"Aliases":["w"]}}})");
}

TEST(ContainerAPI, RefusesBuildsPluginsAndPullsNothing) {
  Attacker a("docker-api");
  const struct {
    std::string method, target;
    int status;
    std::string body, summary;
  } rows[] = {
      {"POST", "/v1.41/build?t=x", 501, R"({"message":"Build and plugin execution are unavailable"})",
       "risk.execution Attempted to build or install executable container content"},
      {"POST", "/plugins/pull?remote=x", 501, R"({"message":"Build and plugin execution are unavailable"})",
       "risk.execution Attempted to build or install executable container content"},
      {"POST", "/images/create?fromImage=alpine&tag=latest", 200, "{\"status\":\"Pull complete\"}\n",
       "risk.download Requested a container image download"},
  };
  for (const auto& row : rows) {
    const Visit v = a.Request(HTTP(row.method, row.target));
    EXPECT_EQ(v.response.status, row.status) << row.target;
    EXPECT_EQ(v.response.body, row.body);
    EXPECT_EQ(Summary(v), row.summary);
  }
  EXPECT_TRUE(a.simulation.empty());
}

TEST(ContainerAPI, ConfiguredSignInsNeedBasicCredentials) {
  Attacker a("docker-api", {{"authentication", "configured"}, {"username", "ops"}, {"password", "pw"}});
  const Visit refused = a.Request(HTTP("GET", "/version", "Authorization: Basic b3BzOndyb25n\r\n"));  // ops:wrong
  EXPECT_EQ(refused.response.status, 401);
  EXPECT_EQ(refused.response.body, R"({"message":"Authentication required"})");
  EXPECT_EQ(refused.response.headers.at("www-authenticate"), "Basic realm=\"Docker\"");
  EXPECT_EQ(refused.response.headers.at("api-version"), "1.45");
  EXPECT_EQ(Summary(refused), "access.authentication Attempted to sign in to the decoy");
  EXPECT_EQ(a.Request(HTTP("GET", "/version", "Authorization: Basic b3BzOnB3\r\n")).response.status, 200);  // ops:pw
  EXPECT_EQ(Attacker("docker-api").Request(HTTP("GET", "/version")).response.status, 200)
      << "observed sign-ins need none";
}

}  // namespace
}  // namespace decoys
