// The storage box's web API through the web front, connection by connection.
#include <gtest/gtest.h>

#include "base/json.h"
#include "device/testing/visits.h"

namespace decoys {
namespace {

using testing::Attacker;
using testing::HTTP;

std::string Get(std::string_view query, std::string_view headers = {}) { return HTTP("GET", "/webapi/entry.cgi?" + std::string(query), headers); }

base::json::Value Reply(const testing::Visit& v) {
  EXPECT_EQ(v.response.status, 200) << v.response.body;
  auto doc = base::json::Parse(v.response.body);
  if (!doc) ADD_FAILURE() << v.response.body;
  return doc ? *doc : base::json::Value();
}

std::string SignIn(Attacker& a, std::string_view extra = {}) {
  const testing::Visit v = a.Request(Get("api=SYNO.API.Auth&version=6&method=login&account=admin&passwd=x" + std::string(extra)));
  const base::json::Value r = Reply(v);
  EXPECT_EQ(v.event.detection, "access.authentication");
  return r["success"] == true ? r["data"]["sid"].get<std::string>() : "";
}

TEST(StorageAPI, TheFrontPageAndTheAPIListNeedNoSession) {
  Attacker a("nas");
  for (const char* method : {"GET", "POST", "DELETE"}) {
    const testing::Visit page = a.Request(HTTP(method, "/"));
    EXPECT_EQ(page.response.status, 200);
    EXPECT_EQ(page.response.body, "<!doctype html><title>DiskStation</title><h1>DiskStation</h1><p>File Station</p>");
    EXPECT_EQ(page.response.headers.at("content-type"), "text/html");
    EXPECT_EQ(page.event.detection, std::string(method) == "GET" ? "service.probe" : "access.interaction");
  }
  EXPECT_EQ(a.Request(HTTP("GET", "/index.cgi")).event.summary, "Opened the NAS administration page");
  const testing::Visit info = a.Request(HTTP("GET", "/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query&query=all"));
  const base::json::Value r = Reply(info);
  EXPECT_EQ(r["data"]["SYNO.API.Auth"].dump(), R"({"path":"auth.cgi","minVersion":1,"maxVersion":6})");
  EXPECT_EQ(r["data"]["SYNO.FileStation.Delete"]["path"], "entry.cgi");
  EXPECT_EQ(info.event.summary, "Identified NAS management APIs");
  EXPECT_TRUE(info.out.simulation.empty());
}

TEST(StorageAPI, SessionsComeFromTheSidOrTheCookie) {
  Attacker a("nas", {{"hostname", "vault"}});
  const testing::Visit refused = a.Request(Get("api=SYNO.FileStation.Info&method=get"));
  EXPECT_EQ(Reply(refused).dump(), R"({"success":false,"error":{"code":119}})");
  EXPECT_EQ(refused.event.summary, "Attempted a NAS operation without a valid session");

  const std::string sid = SignIn(a);
  ASSERT_EQ(sid.size(), 32u);
  const testing::Visit by_sid = a.Request(Get("api=SYNO.FileStation.Info&method=get&_sid=" + sid));
  EXPECT_EQ(Reply(by_sid)["data"]["hostname"], "vault");
  EXPECT_EQ(by_sid.event.summary, "Read NAS information");

  const testing::Visit cookie_login = a.Request(HTTP("POST", "/webapi/auth.cgi", "Content-Type: application/x-www-form-urlencoded\r\n",
                                                     "api=SYNO.API.Auth&method=login&account=a&passwd=b&format=cookie"));
  const std::string cookie_sid = Reply(cookie_login)["data"]["sid"].get<std::string>();
  EXPECT_EQ(cookie_login.response.headers.at("set-cookie"), "id=" + cookie_sid + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(Reply(a.Request(Get("api=SYNO.FileStation.List&method=list_share", "Cookie: lang=en; id=" + cookie_sid + "\r\n")))["success"], true);
  EXPECT_EQ(Reply(a.Request(Get("api=SYNO.FileStation.List&method=list_share&_sid=" + sid)))["error"]["code"], 119);

  const testing::Visit logout = a.Request(Get("api=SYNO.API.Auth&method=logout"));
  EXPECT_EQ(Reply(logout).dump(), R"({"success":true,"data":{}})");
  EXPECT_EQ(Reply(a.Request(Get("api=SYNO.FileStation.List&method=list_share&_sid=" + cookie_sid)))["error"]["code"], 119);
}

TEST(StorageAPI, ConfiguredCredentialsAreChecked) {
  Attacker a("nas", {{"authentication", "configured"}, {"username", "admin"}, {"password", "s3cret"}});
  const testing::Visit v = a.Request(Get("api=SYNO.API.Auth&method=login&account=admin&passwd=x"));
  EXPECT_EQ(Reply(v).dump(), R"({"success":false,"error":{"code":400}})");
  EXPECT_EQ(v.event.summary, "Attempted to sign in to the NAS");
  EXPECT_EQ(Reply(a.Request(Get("api=SYNO.API.Auth&method=login&account=admin&passwd=s3cret")))["success"], true);
}

TEST(StorageAPI, FoldersLiveInTheAttackersStateUpToTheQuota) {
  Attacker a("nas");
  const std::string sid = SignIn(a);
  for (int i = 1; i <= 24; ++i) {
    const testing::Visit v = a.Request(Get("api=SYNO.FileStation.CreateFolder&method=create&folder_path=%5B%22%2Fpublic%22%5D&name=d" +
                                           std::to_string(i) + "&_sid=" + sid));
    ASSERT_EQ(Reply(v)["success"], true) << i;
    EXPECT_EQ(v.event.summary, "Created a simulated NAS folder");
    if (i == 24) EXPECT_EQ(Reply(v)["data"].dump(), R"({"folders":[{"name":"d24","path":"/public/d24","isdir":true}]})");
  }
  const testing::Visit full = a.Request(Get("api=SYNO.FileStation.CreateFolder&method=create&folder_path=/homes&name=d25&_sid=" + sid));
  EXPECT_EQ(Reply(full)["error"]["code"], 414);

  const base::json::Value listed = Reply(a.Request(Get("api=SYNO.FileStation.List&method=list&folder_path=/public&_sid=" + sid)));
  EXPECT_EQ(listed["data"]["total"], 25);
  EXPECT_EQ(listed["data"]["files"][0].dump(), R"({"name":"readme.txt","path":"/public/readme.txt","isdir":false,"additional":{"size":32}})");
  bool found = false;
  for (const auto& f : listed["data"]["files"]) found = found || f["path"] == "/public/d24";
  EXPECT_TRUE(found);

  for (const char* bad : {"folder_path=/etc&name=x", "folder_path=/public&name=..", "folder_path=/public&name=a%2Fb"}) {
    EXPECT_EQ(Reply(a.Request(Get("api=SYNO.FileStation.CreateFolder&method=create&" + std::string(bad) + "&_sid=" + sid)))["error"]["code"],
              408)
        << bad;
  }
  EXPECT_EQ(Reply(a.Request(Get("api=SYNO.FileStation.List&method=list&folder_path=/var&_sid=" + sid)))["error"]["code"], 408);

  // Deleting two folders frees room for the task and for a new folder.
  const testing::Visit del = a.Request(Get("api=SYNO.FileStation.Delete&method=start&path=%5B%22%2Fpublic%2Fd1%22,%22%2Fpublic%2Fd2%22%5D&_sid=" + sid));
  EXPECT_EQ(Reply(del)["data"]["taskid"], "delete-1");
  EXPECT_EQ(del.event.detection, "risk.disruption");
  const testing::Visit status = a.Request(Get("api=SYNO.FileStation.Delete&method=status&taskid=delete-1&_sid=" + sid));
  EXPECT_EQ(Reply(status)["data"].dump(), R"({"finished":true})");
  EXPECT_EQ(Reply(a.Request(Get("api=SYNO.FileStation.Delete&method=status&taskid=delete-9&_sid=" + sid)))["error"]["code"], 101);
  EXPECT_EQ(Reply(a.Request(Get("api=SYNO.FileStation.List&method=list&folder_path=/public&_sid=" + sid)))["data"]["total"], 23);
  EXPECT_EQ(Reply(a.Request(Get("api=SYNO.FileStation.Delete&method=start&_sid=" + sid)))["error"]["code"], 101);
}

TEST(StorageAPI, UnsupportedAndUnavailableOperations) {
  Attacker a("nas");
  const std::string sid = SignIn(a);
  const testing::Visit download = a.Request(Get("api=SYNO.FileStation.Download&method=download&path=/public/readme.txt&_sid=" + sid));
  EXPECT_EQ(download.response.status, 501);
  EXPECT_EQ(download.response.body, R"({"message":"File transfer is unavailable"})");
  EXPECT_EQ(download.event.summary, "Requested a file download from the NAS");
  const testing::Visit other = a.Request(Get("api=SYNO.Core.System&method=info&_sid=" + sid));
  EXPECT_EQ(Reply(other)["error"]["code"], 103);
  EXPECT_EQ(other.event.summary, "Requested an unsupported NAS operation");

  const testing::Visit put = a.Request(HTTP("PUT", "/webapi/entry.cgi"));
  EXPECT_EQ(put.response.status, 405);
  EXPECT_EQ(put.response.body, R"({"message":"Method not allowed"})");
  const testing::Visit form = a.Request(HTTP("POST", "/webapi/entry.cgi", "Content-Type: application/x-www-form-urlencoded\r\n", "api=%zz"));
  EXPECT_EQ(form.response.status, 400);
  EXPECT_EQ(form.response.body, R"({"message":"Invalid form"})");
}

}  // namespace
}  // namespace decoys
