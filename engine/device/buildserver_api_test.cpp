// The build server's API through the web front, connection by connection.
#include <gtest/gtest.h>

#include "base/json.h"
#include "device/testing/api_checks.h"

namespace decoys {
namespace {

using testing::Attacker;
using testing::HTTP;
using testing::Summary;
using testing::Visit;

constexpr std::string_view kFreestyle =
    "<?xml version='1.1' encoding='UTF-8'?><project><description/><builders><hudson.tasks.Shell><command>id</command>"
    "</hudson.tasks.Shell></builders></project>";
constexpr std::string_view kPipeline = "<flow-definition plugin=\"workflow-job\"><definition/></flow-definition>";

std::string CreateItem(std::string_view name, std::string_view config) {
  return HTTP("POST", "/createItem?name=" + std::string(name), "Content-Type: application/xml\r\n", config);
}

TEST(BuildServerAPI, JobsAreSubmittedBuiltAndDeletedAcrossConnections) {
  Attacker a("jenkins");
  a.profile.localAddress = "192.0.2.10:8080";
  const Visit created = a.Request(CreateItem("deploy", kFreestyle));
  EXPECT_EQ(created.response.status, 200);
  EXPECT_EQ(created.response.headers.at("x-jenkins"), "2.452.3");
  EXPECT_EQ(Summary(created), "risk.execution Submitted a Jenkins job configuration");
  EXPECT_EQ(Summary(a.Request(CreateItem("docs", kPipeline))),
            "access.interaction Submitted a Jenkins job configuration");

  const struct {
    std::string method, target;
    int status;
    std::string body, summary;
  } steps[] = {
      {"GET", "/api/json", 200,
       R"({"_class":"hudson.model.Hudson","mode":"NORMAL","nodeDescription":"the built-in node","numExecutors":2,"jobs":[)"
       R"({"_class":"hudson.model.FreeStyleProject","name":"deploy","url":"http://192.0.2.10:8080/job/deploy/","color":"blue"},)"
       R"({"_class":"hudson.model.FreeStyleProject","name":"docs","url":"http://192.0.2.10:8080/job/docs/","color":"blue"}],)"
       R"("quietingDown":false,"useCrumbs":true,"useSecurity":false})",
       "access.interaction Listed Jenkins jobs"},
      {"GET", "/job/deploy/api/json", 200,
       R"({"_class":"hudson.model.FreeStyleProject","name":"deploy","url":"http://192.0.2.10:8080/job/deploy/","buildable":true,)"
       R"("nextBuildNumber":1,"lastBuild":null})",
       "access.interaction Read a Jenkins job"},
      {"GET", "/job/deploy/config.xml", 200, std::string(kFreestyle),
       "access.interaction Read a Jenkins job configuration"},
      {"POST", "/jenkins/job/deploy/build", 201, "", "risk.execution Requested execution of a Jenkins job"},
      {"POST", "/job/deploy/buildWithParameters?x=1", 201, "", "risk.execution Requested execution of a Jenkins job"},
      {"GET", "/queue/item/2/api/json", 200,
       R"({"_class":"hudson.model.Queue$LeftItem","id":2,"cancelled":false,"executable":{"number":2,"url":"http://192.0.2.10:8080/job/deploy/2/"}})",
       "access.interaction Read the Jenkins build queue"},
      {"GET", "/job/deploy/2/api/json", 200,
       R"({"_class":"hudson.model.FreeStyleBuild","number":2,"building":false,"result":"SUCCESS","duration":1000,"url":"http://192.0.2.10:8080/job/deploy/2/"})",
       "access.interaction Read a simulated Jenkins build result"},
      {"GET", "/job/deploy/lastBuild/consoleText", 200, "Started by user admin\nFinished: SUCCESS\n",
       "access.interaction Read a simulated Jenkins build log"},
      {"GET", "/job/deploy/3/api/json", 404, R"({"message":"Build not found"})", ""},
      {"GET", "/queue/item/9/api/json", 404, R"({"message":"Queue item not found"})", ""},
      {"POST", "/job/deploy/disable", 200, "", "access.interaction Changed whether a Jenkins job is enabled"},
      {"POST", "/job/deploy/build", 409, R"({"message":"Job is disabled"})", ""},
      {"POST", "/job/deploy/enable", 200, "", "access.interaction Changed whether a Jenkins job is enabled"},
      {"GET", "/job/deploy/ws/", 404, R"({"message":"Unknown job endpoint"})", ""},
      {"POST", "/job/docs/doDelete", 302, "", "risk.disruption Deleted a simulated Jenkins job"},
      {"GET", "/job/docs/api/json", 404, R"({"message":"Job not found"})", ""},
  };
  for (const auto& step : steps) {
    const Visit v = a.Request(HTTP(step.method, step.target));
    EXPECT_EQ(v.response.status, step.status) << step.target;
    EXPECT_EQ(v.response.body, step.body) << step.target;
    if (!step.summary.empty()) EXPECT_EQ(Summary(v), step.summary) << step.target;
  }
  const Visit build = a.Request(HTTP("POST", "/job/deploy/build"));
  EXPECT_EQ(build.response.headers.at("location"), "/queue/item/3/");
  EXPECT_EQ(Attacker("jenkins").Request(HTTP("GET", "/job/deploy/api/json")).response.status, 404)
      << "another attacker has no jobs";
}

TEST(BuildServerAPI, RefusesUnfitJobsAndKeepsTheStateAsItWas) {
  Attacker a("jenkins");
  a.Request(CreateItem("one", kPipeline));
  const std::string before = a.simulation;
  const struct {
    std::string request;
    int status;
    std::string message;
  } rows[] = {
      {CreateItem("one", kPipeline), 400, "Job already exists"},
      {CreateItem("..", kPipeline), 400, "Invalid job name"},
      {HTTP("POST", "/createItem", "", std::string(kPipeline)), 400, "Invalid job name"},
      {CreateItem("two", "<maven2-moduleset/>"), 400, "Unsupported job configuration"},
      {CreateItem("two", "not xml"), 400, "Unsupported job configuration"},
      {CreateItem("two", "<project>" + std::string(5000, 'x') + "</project>"), 507, "Job quota exceeded"},
      {HTTP("POST", "/scriptText"), 400, "Script is required"},
      {HTTP("GET", "/manage"), 404, "Unsupported Jenkins operation"},
  };
  for (const auto& row : rows) {
    const Visit v = a.Request(row.request);
    EXPECT_EQ(v.response.status, row.status) << row.request;
    EXPECT_EQ(v.response.body, R"({"message":")" + row.message + R"("})") << row.request;
    EXPECT_EQ(a.simulation, before);
  }
}

TEST(BuildServerAPI, AnswersTheDashboardConsoleAndCommandInterface) {
  Attacker a("jenkins");
  const struct {
    std::string request;
    int status;
    std::string body, summary;
  } rows[] = {
      {HTTP("GET", "/"), 200, "<!doctype html><title>Jenkins</title><h1>Jenkins</h1><p>Build dashboard</p>",
       "service.probe Opened the Jenkins dashboard"},
      {HTTP("GET", "/jenkins/login"), 200,
       "<!doctype html><title>Jenkins</title><h1>Jenkins</h1><p>Build dashboard</p>",
       "service.probe Opened the Jenkins dashboard"},
      {HTTP("POST", "/scriptText", "Content-Type: application/x-www-form-urlencoded\r\n",
            "script=println%20%22id%22.execute().text"),
       200, "Result: null\n", "risk.execution Submitted a script to the Jenkins console"},
      {HTTP("GET", "/script?script=1"), 200, "Result: null\n",
       "risk.execution Submitted a script to the Jenkins console"},
      {HTTP("POST", "/cli?remoting=false"), 403, R"({"message":"CLI transport unavailable"})",
       "access.interaction Attempted to use the Jenkins command interface"},
      {HTTP("GET", "/whoAmI/api/json"), 200,
       R"({"_class":"hudson.security.WhoAmI","name":"anonymous","authenticated":false,"authorities":["anonymous"]})",
       "access.interaction Checked the Jenkins account"},
      {HTTP("GET", "/whoAmI/api/json", "Authorization: Basic YWRtaW46YWRtaW4=\r\n"), 200,
       R"({"_class":"hudson.security.WhoAmI","name":"admin","authenticated":true,"authorities":["authenticated"]})",
       "access.interaction Checked the Jenkins account"},
  };
  for (const auto& row : rows) {
    const Visit v = a.Request(row.request);
    EXPECT_EQ(v.response.status, row.status) << row.request;
    EXPECT_EQ(v.response.body, row.body) << row.request;
    EXPECT_EQ(Summary(v), row.summary) << row.request;
  }
  const Visit crumb = a.Request(HTTP("GET", "/crumbIssuer/api/json"));
  const base::json::Value body = base::json::Parse(crumb.response.body).value();
  EXPECT_EQ(body["crumb"].get<std::string>().size(), 64u);
  EXPECT_EQ(body["crumbRequestField"], "Jenkins-Crumb");
  EXPECT_EQ(Summary(crumb), "service.probe Requested a Jenkins form token");

  Attacker locked("jenkins", {{"authentication", "configured"}, {"username", "admin"}, {"password", "admin"}});
  const Visit refused = locked.Request(HTTP("GET", "/api/json"));
  EXPECT_EQ(refused.response.status, 401);
  EXPECT_EQ(refused.response.headers.at("www-authenticate"), "Basic realm=\"Jenkins\"");
  EXPECT_EQ(refused.response.headers.at("x-jenkins"), "2.452.3");
  const Visit allowed = locked.Request(HTTP("GET", "/api/json", "Authorization: Basic YWRtaW46YWRtaW4=\r\n"));
  EXPECT_NE(allowed.response.body.find(R"("useSecurity":true)"), std::string::npos) << allowed.response.body;
}

}  // namespace
}  // namespace decoys
