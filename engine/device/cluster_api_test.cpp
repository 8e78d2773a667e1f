// The cluster job submission service and the cluster job manager through the web front,
// connection by connection.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/json.h"
#include "device/testing/api_checks.h"
#include "sdk/clock.h"
#include "testkit/clock.h"

namespace decoys {
namespace {

using testing::Attacker;
using testing::Body;
using testing::HTTP;
using testing::JSONRequest;
using testing::Summary;
using testing::Visit;

// The clock of every test here: 2027-01-15 08:00:00 UTC.
class ClockedAPI : public ::testing::Test {
 protected:
  testkit::ManualClock clock{int64_t{1800000000} * sdk::kNanosPerSecond};
};
using SubmissionAPI = ClockedAPI;
using JobManagerAPI = ClockedAPI;

// The job manager's start, in milliseconds: the boot of the decoy (of an empty persona).
std::string StartedOn() { return std::to_string(sdk::BootUnixNanos(sdk::Input{}) / 1000000); }

std::string AppId(int n) {
  char seq[8];
  std::snprintf(seq, sizeof seq, "_%04d", n);
  return "application_" + StartedOn() + seq;
}

constexpr std::string_view kSubmission =
    R"({"action":"CreateSubmissionRequest","appResource":"http://203.0.113.9/a.jar","mainClass":"Main","appArgs":[],)"
    R"("clientSparkVersion":"3.5.0","environmentVariables":{},"sparkProperties":{"spark.master":"spark://x:7077"}})";

TEST_F(SubmissionAPI, DriversAreSubmittedAndKilledAcrossConnections) {
  Attacker a("spark");
  const Visit root = a.Request(HTTP("GET", "/"));
  EXPECT_EQ(root.response.body, "Spark submission server");
  EXPECT_EQ(Summary(root), "service.probe Identified the Spark submission service");

  const Visit created = a.Request(JSONRequest("POST", "/v1/submissions/create", kSubmission));
  EXPECT_EQ(created.response.body,
            R"({"action":"CreateSubmissionResponse","serverSparkVersion":"3.5.6","success":true,)"
            R"("submissionId":"driver-20270115080000-0001","message":"Driver successfully submitted"})");
  EXPECT_EQ(Summary(created), "risk.execution Submitted a program to run on Spark");
  const std::string id = "driver-20270115080000-0001";

  const Visit status = a.Request(HTTP("GET", "/v1/submissions/status/" + id));
  EXPECT_EQ(status.response.body,
            R"({"action":"SubmissionStatusResponse","serverSparkVersion":"3.5.6","submissionId":")" + id +
                R"(","success":true,"driverState":"SUBMITTED","workerId":"worker-1","workerHostPort":"worker:7078"})");
  EXPECT_EQ(Summary(status), "access.interaction Read a Spark submission status");
  const Visit kill = a.Request(HTTP("POST", "/v1/submissions/kill/" + id));
  EXPECT_EQ(kill.response.body, R"({"action":"KillSubmissionResponse","serverSparkVersion":"3.5.6","submissionId":")" +
                                    id + R"(","success":true,"message":"Kill request for )" + id + R"( submitted"})");
  EXPECT_EQ(Summary(kill), "risk.disruption Attempted to stop a Spark submission");
  EXPECT_NE(a.Request(HTTP("GET", "/v1/submissions/status/" + id)).response.body.find(R"("driverState":"KILLED")"),
            std::string::npos);
  EXPECT_EQ(base::json::Parse(a.Request(JSONRequest("POST", "/v1/submissions/create", kSubmission)).response.body)
                .value()["submissionId"],
            "driver-20270115080000-0002");

  Attacker other("spark");
  const Visit unknown = other.Request(HTTP("GET", "/v1/submissions/status/" + id));
  EXPECT_NE(unknown.response.body.find(R"("success":false,"driverState":"NOT_FOUND")"), std::string::npos)
      << unknown.response.body;
  EXPECT_NE(other.Request(HTTP("POST", "/v1/submissions/kill/" + id)).response.body.find(R"("success":false)"),
            std::string::npos);
  EXPECT_TRUE(other.simulation.empty());

  const struct {
    std::string request;
    int status;
    std::string message;
  } refused[] = {
      {JSONRequest("POST", "/v1/submissions/create", R"({"action":"KillSubmissionRequest"})"), 400,
       "Invalid submission"},
      {JSONRequest("POST", "/v1/submissions/create", "{"), 400, "Invalid submission"},
      {HTTP("GET", "/v1/submissions/create"), 404, "Unsupported Spark operation"},
      {HTTP("GET", "/v1/applications"), 404, "Unsupported Spark operation"},
  };
  for (const auto& row : refused) {
    const Visit v = other.Request(row.request);
    EXPECT_EQ(v.response.status, row.status) << row.request;
    EXPECT_EQ(v.response.body, R"({"message":")" + row.message + R"("})") << row.request;
  }
}

TEST_F(SubmissionAPI, SubmissionsAreBoundedByTheObjectStore) {
  Attacker a("spark", {{"authentication", "configured"}, {"username", "u"}, {"password", "p"}});
  const std::string basic = "Authorization: Basic dTpw\r\nContent-Type: application/json\r\n";  // u:p
  EXPECT_EQ(a.Request(JSONRequest("POST", "/v1/submissions/create", kSubmission)).response.status, 401);
  for (int i = 1; i <= 24; ++i) {
    ASSERT_EQ(a.Request(HTTP("POST", "/v1/submissions/create", basic, kSubmission)).response.status, 200) << i;
  }
  EXPECT_EQ(a.Request(HTTP("POST", "/v1/submissions/create", basic, kSubmission)).response.body,
            R"({"message":"Submission quota exceeded"})");
}

constexpr std::string_view kCluster = "/ws/v1/cluster";

std::string Submission(std::string_view id,
                       std::string_view extra = R"(,"am-container-spec":{"commands":{"command":"sh -c id"}})") {
  return R"({"application-id":")" + std::string(id) + R"(","application-name":"job","queue":"")" + std::string(extra) +
         "}";
}

TEST_F(JobManagerAPI, ApplicationIdsAreAllocatedThenConsumedBySubmission) {
  Attacker a("hadoop-yarn");
  const std::string id = AppId(1);
  const Visit early = a.Request(JSONRequest("POST", "/ws/v1/cluster/apps", Submission(id)));
  EXPECT_EQ(early.response.status, 400);
  EXPECT_EQ(early.response.body, R"({"message":"Application ID was not allocated"})");

  const Visit allocated = a.Request(HTTP("POST", "/ws/v1/cluster/apps/new-application"));
  EXPECT_EQ(allocated.response.body,
            R"({"application-id":")" + id + R"(","maximum-resource-capability":{"memory":8192,"vCores":4}})");
  EXPECT_EQ(Summary(allocated), "access.interaction Reserved a YARN application identifier");

  const Visit submitted = a.Request(JSONRequest("POST", "/ws/v1/cluster/apps?user.name=hdfs", Submission(id)));
  EXPECT_EQ(submitted.response.status, 202);
  EXPECT_EQ(submitted.response.headers.at("location"), "/ws/v1/cluster/apps/" + id);
  EXPECT_EQ(Summary(submitted), "risk.execution Submitted a command to run on the YARN cluster");
  const Visit again = a.Request(JSONRequest("POST", "/ws/v1/cluster/apps", Submission(id)));
  EXPECT_EQ(again.response.body, R"({"message":"Application ID was not allocated"})");

  const std::string app =
      R"({"id":")" + id +
      R"(","name":"job","user":"hdfs","state":"ACCEPTED","finalStatus":"UNDEFINED","queue":"default","progress":0})";
  EXPECT_EQ(a.Request(HTTP("GET", "/ws/v1/cluster/apps")).response.body, R"({"apps":{"app":[)" + app + "]}}");
  EXPECT_EQ(a.Request(HTTP("GET", "/ws/v1/cluster/apps/" + id)).response.body, R"({"app":)" + app + "}");
  EXPECT_EQ(a.Request(HTTP("GET", "/ws/v1/cluster/apps/" + id + "/state")).response.body, R"({"state":"ACCEPTED"})");
  const Visit metrics = a.Request(HTTP("GET", "/ws/v1/cluster/metrics"));
  EXPECT_EQ(metrics.response.body,
            R"({"clusterMetrics":{"appsSubmitted":1,"appsPending":1,"appsRunning":0,"availableMB":8192,)"
            R"("availableVirtualCores":4,"totalNodes":1,"activeNodes":1}})");

  const Visit wrong = a.Request(JSONRequest("PUT", "/ws/v1/cluster/apps/" + id + "/state", R"({"state":"RUNNING"})"));
  EXPECT_EQ(wrong.response.body, R"({"message":"Only KILLED is supported"})");
  const Visit killed = a.Request(JSONRequest("PUT", "/ws/v1/cluster/apps/" + id + "/state", R"({"state":"KILLED"})"));
  EXPECT_EQ(killed.response.body, R"({"state":"KILLED"})");
  EXPECT_EQ(Summary(killed), "risk.disruption Attempted to stop a YARN application");
  EXPECT_NE(a.Request(HTTP("GET", "/ws/v1/cluster/apps/" + id))
                .response.body.find(R"("state":"KILLED","finalStatus":"KILLED")"),
            std::string::npos);

  Attacker other("hadoop-yarn");
  EXPECT_EQ(other.Request(HTTP("GET", "/ws/v1/cluster/apps")).response.body, R"({"apps":{"app":[]}})");
  EXPECT_EQ(other.Request(HTTP("GET", "/ws/v1/cluster/apps/" + id)).response.body,
            R"({"message":"Application not found"})");
}

TEST_F(JobManagerAPI, SubmissionsAreCheckedBeforeAnythingIsKept) {
  Attacker a("hadoop-yarn");
  for (int i = 0; i < 3; ++i) a.Request(HTTP("POST", "/ws/v1/cluster/apps/new-application"));
  const std::string before = a.simulation;
  const struct {
    std::string request;
    int status;
    std::string message;
  } rows[] = {
      {JSONRequest("POST", "/ws/v1/cluster/apps", "{"), 400, "Invalid application submission"},
      {JSONRequest("POST", "/ws/v1/cluster/apps", R"({"application-id":"../x"})"), 400,
       "Invalid application submission"},
      {JSONRequest("POST", "/ws/v1/cluster/apps", Submission(AppId(9))), 400,
       "Application ID was not allocated"},
      {JSONRequest("POST", "/ws/v1/cluster/apps",
                   R"({"application-id":")" + AppId(1) + R"(","application-name":")" +
                       std::string(129, 'n') + R"("})"),
       400, "Application name too long"},
      {JSONRequest("POST", "/ws/v1/cluster/apps",
                   R"({"application-id":")" + AppId(1) + R"(","queue":")" + std::string(129, 'q') + R"("})"),
       507, "Application quota exceeded"},
      {JSONRequest("POST", "/ws/v1/cluster/apps?user.name=" + std::string(129, 'u'),
                   Submission(AppId(1))),
       507, "Application quota exceeded"},
      {HTTP("DELETE", "/ws/v1/cluster/apps"), 404, "Unsupported YARN operation"},
  };
  for (const auto& row : rows) {
    const Visit v = a.Request(row.request);
    EXPECT_EQ(v.response.status, row.status) << row.request;
    EXPECT_EQ(v.response.body, R"({"message":")" + row.message + R"("})") << row.request;
    EXPECT_EQ(a.simulation, before) << row.request;
  }
  const Visit metadata =
      a.Request(JSONRequest("POST", "/ws/v1/cluster/apps", Submission(AppId(2), "")));
  EXPECT_EQ(metadata.response.status, 202);
  EXPECT_EQ(Summary(metadata), "access.interaction Submitted YARN application metadata");
  const Visit blank = a.Request(JSONRequest(
      "POST", "/ws/v1/cluster/apps",
      Submission(AppId(3), R"(,"am-container-spec":{"commands":{"command":"  "}})")));
  EXPECT_EQ(Summary(blank), "access.interaction Submitted YARN application metadata");
  EXPECT_NE(a.Request(HTTP("GET", "/ws/v1/cluster/apps")).response.body.find(R"("name":"job","user":"dr.who")"),
            std::string::npos);
}

TEST_F(JobManagerAPI, DescribesTheClusterAndItsNode) {
  Attacker a("hadoop-yarn");
  for (const char* path : {"/ws/v1/cluster", "/ws/v1/cluster/info"}) {
    const Visit v = a.Request(HTTP("GET", path));
    EXPECT_EQ(v.response.body,
              R"({"clusterInfo":{"id":)" + StartedOn() + R"(,"startedOn":)" + StartedOn() +
                  R"(,"state":"STARTED","haState":"ACTIVE",)"
              R"("resourceManagerVersion":"3.3.5","hadoopVersion":"3.3.5","resourceManagerBuildVersion":"3.3.5",)"
              R"("hadoopBuildVersion":"3.3.5","rmStateStoreName":"MemoryRMStateStore"}})");
    EXPECT_EQ(Summary(v), "service.probe Identified the YARN job manager");
  }
  const Visit nodes = a.Request(HTTP("GET", "/ws/v1/cluster/nodes"));
  EXPECT_NE(nodes.response.body.find(R"("id":"worker:8041","nodeHostName":"worker","state":"RUNNING")"),
            std::string::npos);
  EXPECT_EQ(Summary(nodes), "access.interaction Listed YARN worker nodes");
  EXPECT_EQ(a.Request(HTTP("GET", "/")).response.body, R"({"message":"Unsupported YARN operation"})");
  EXPECT_EQ(Attacker("hadoop-yarn", {{"authentication", "configured"}})
                .Request(HTTP("GET", "/ws/v1/cluster"))
                .response.status,
            401);
}

}  // namespace
}  // namespace decoys
