#include "engineipc/routing.h"

#include <functional>

#include <gtest/gtest.h>

namespace engineipc {
namespace {

std::string Verdict(const base::Status& s) { return s ? std::string() : s.error().Message(); }

Routing HTTPRouting() { return Routing{1, "web", "http", {"/cgi-bin/", "/onvif/"}, {}, false}; }

TEST(Routing, ValidateRoutingTable) {
  const char* kGroup =
      "shared-port routing requires schemaVersion 1 and a group name of 1–32 lowercase letters, digits or hyphens";
  const char* kEscaped = "HTTP routing paths must be absolute, unescaped paths of at most 256 bytes";
  const char* kPrintable = "HTTP routing paths must use printable ASCII without spaces";
  const char* kPrefixNeeds = "prefix routing requires hexadecimal byte prefixes and no paths";
  const auto prefix = [](Routing& r) {
    r.mode = "prefix";
    r.paths.clear();
    r.prefixes = {"474554", "16030"};
  };
  struct Row {
    const char* name;
    std::function<void(Routing&)> change;
    std::string want;
  };
  const Row rows[] = {
      {"valid http", [](Routing&) {}, ""},
      {"schema version 2", [](Routing& r) { r.schemaVersion = 2; }, kGroup},
      {"schema version missing", [](Routing& r) { r.schemaVersion = 0; }, kGroup},
      {"group upper case", [](Routing& r) { r.group = "Web"; }, kGroup},
      {"group of 32", [](Routing& r) { r.group = std::string(32, 'a'); }, ""},
      {"group of 33", [](Routing& r) { r.group = std::string(33, 'a'); }, kGroup},
      {"group leading digit", [](Routing& r) { r.group = "1web"; }, kGroup},
      {"group empty", [](Routing& r) { r.group.clear(); }, kGroup},
      {"mode unknown", [](Routing& r) { r.mode = "tls"; }, "shared-port mode must be http or prefix"},
      {"nine paths", [](Routing& r) { r.paths = std::vector<std::string>(9, "/a"); },
       "shared-port routes allow at most eight paths or prefixes"},
      {"nine prefixes beside paths", [](Routing& r) { r.prefixes = std::vector<std::string>(9, "00"); },
       "shared-port routes allow at most eight paths or prefixes"},
      {"fallback with a path", [](Routing& r) { r.fallback = true; },
       "a fallback route cannot also declare matching rules"},
      {"fallback without rules", [](Routing& r) { r.fallback = true, r.paths.clear(); }, ""},
      {"fallback of any mode word skips rule checks", [](Routing& r) { r.fallback = true, r.mode = "prefix", r.paths.clear(); }, ""},
      {"http without paths", [](Routing& r) { r.paths.clear(); }, "HTTP routing requires paths and no byte prefixes"},
      {"http with a prefix", [](Routing& r) { r.prefixes = {"00"}; }, "HTTP routing requires paths and no byte prefixes"},
      {"path with a space", [](Routing& r) { r.paths[1] = "/on vif"; }, kPrintable},
      {"path with a control byte", [](Routing& r) { r.paths[1] = "/a\x7f"; }, kPrintable},
      {"path with a question mark", [](Routing& r) { r.paths[1] = "/a?b"; }, kEscaped},
      {"path with percent", [](Routing& r) { r.paths[1] = "/a%20"; }, kEscaped},
      {"path with backslash", [](Routing& r) { r.paths[0] = "/a\\b"; }, kEscaped},
      {"path not absolute", [](Routing& r) { r.paths[0] = "cgi-bin/"; }, kEscaped},
      {"path empty", [](Routing& r) { r.paths[0].clear(); }, kEscaped},
      {"path of 256", [](Routing& r) { r.paths[0] = "/" + std::string(255, 'a'); }, ""},
      {"path of 257", [](Routing& r) { r.paths[0] = "/" + std::string(256, 'a'); }, kEscaped},
      {"space in first path wins over escape in second",
       [](Routing& r) { r.paths = {"/a b", "/c?d"}; }, kPrintable},
      {"prefix valid", [&](Routing& r) { prefix(r), r.prefixes[1] = "16030A"; }, ""},
      {"prefix three digits", [&](Routing& r) { prefix(r); }, "routing prefixes must be hexadecimal"},
      {"prefix not hex", [&](Routing& r) { prefix(r), r.prefixes[1] = "zz"; }, "routing prefixes must be hexadecimal"},
      {"prefix of 128", [&](Routing& r) { prefix(r), r.prefixes[1] = std::string(128, 'f'); }, ""},
      {"prefix of 130", [&](Routing& r) { prefix(r), r.prefixes[1] = std::string(130, 'f'); },
       "routing prefixes must contain 1–64 bytes"},
      {"prefix empty", [&](Routing& r) { prefix(r), r.prefixes[0].clear(); }, "routing prefixes must contain 1–64 bytes"},
      {"prefix with a path", [&](Routing& r) { prefix(r), r.paths = {"/"}; }, kPrefixNeeds},
      {"prefix without prefixes", [&](Routing& r) { prefix(r), r.prefixes.clear(); }, kPrefixNeeds},
  };
  for (const Row& row : rows) {
    Routing r = HTTPRouting();
    row.change(r);
    EXPECT_EQ(Verdict(ValidateRouting(r)), row.want) << row.name;
  }
}

TEST(Routing, ValidateRoutesTable) {
  const auto prefixes = [](std::vector<Route>& rs) {
    for (Route& r : rs) {
      r.match.mode = "prefix";
      r.match.paths.clear();
    }
    rs[0].match.prefixes = {"16030a"};
    rs[1].match.prefixes = {"474554"};
  };
  struct Row {
    const char* name;
    std::function<void(std::vector<Route>&)> change;
    std::string want;
  };
  const Row rows[] = {
      {"valid", [](std::vector<Route>&) {}, ""},
      {"empty", [](std::vector<Route>& rs) { rs.clear(); }, "a shared listener supports 1–4 decoys"},
      {"one route", [](std::vector<Route>& rs) { rs.resize(1); }, ""},
      {"five routes",
       [](std::vector<Route>& rs) {
         for (int i = 0; i < 3; ++i) rs.push_back(Route{"extra" + std::to_string(i), {1, "web", "http", {"/x" + std::to_string(i)}}, {}});
       },
       "a shared listener supports 1–4 decoys"},
      {"duplicate id", [](std::vector<Route>& rs) { rs[1].id = rs[0].id; }, "invalid or duplicate shared decoy identity"},
      {"id with upper case", [](std::vector<Route>& rs) { rs[1].id = "Camera"; }, "invalid or duplicate shared decoy identity"},
      {"id of 65", [](std::vector<Route>& rs) { rs[1].id = std::string(65, 'a'); }, "invalid or duplicate shared decoy identity"},
      {"invalid routing passes its own message", [](std::vector<Route>& rs) { rs[1].match.mode = "tls"; },
       "shared-port mode must be http or prefix"},
      {"different group", [](std::vector<Route>& rs) { rs[1].match.group = "other"; },
       "shared decoys must use the same group and routing mode"},
      {"different mode",
       [](std::vector<Route>& rs) {
         rs[1].match.mode = "prefix";
         rs[1].match.paths.clear();
         rs[1].match.prefixes = {"00"};
       },
       "shared decoys must use the same group and routing mode"},
      {"one fallback", [](std::vector<Route>& rs) { rs[1].match.fallback = true, rs[1].match.paths.clear(); }, ""},
      {"two fallbacks",
       [](std::vector<Route>& rs) {
         for (Route& r : rs) r.match.fallback = true, r.match.paths.clear();
       },
       "only one fallback decoy is allowed on a shared listener"},
      {"repeated path", [](std::vector<Route>& rs) { rs[1].match.paths.push_back("/cgi-bin/"); },
       "shared decoys have an ambiguous or repeated matching rule"},
      {"path repeated within one route", [](std::vector<Route>& rs) { rs[0].match.paths.push_back("/cgi-bin/"); },
       "shared decoys have an ambiguous or repeated matching rule"},
      {"paths differing in case are distinct", [](std::vector<Route>& rs) { rs[1].match.paths = {"/CGI-BIN/"}; }, ""},
      {"distinct prefixes", prefixes, ""},
      {"same prefix in another letter case",
       [&](std::vector<Route>& rs) { prefixes(rs), rs[1].match.prefixes.push_back("16030A"); },
       "shared decoys have an ambiguous or repeated matching rule"},
  };
  for (const Row& row : rows) {
    std::vector<Route> rs = {
        Route{"camera", {1, "web", "http", {"/cgi-bin/"}}, {}},
        Route{"router", {1, "web", "http", {"/login"}}, {}},
    };
    row.change(rs);
    EXPECT_EQ(Verdict(ValidateRoutes(rs)), row.want) << row.name;
  }
}

TEST(Routing, RouteJSONRoundTripsToTheSameBytes) {
  Route r{"camera", HTTPRouting(), {}};
  r.profile.passiveData = true;
  r.profile.endpoints = {{"tcp", 8080}};
  r.profile.simulationVersion = 1;
  r.profile.persona = {{"identity", "abc"}, {"hostname", "cam-1"}};
  r.profile.files = {{"http-routes.yaml", "version: 1\n"}};
  const std::string text = base::json::Encode(r);
  EXPECT_EQ(text,
            R"({"id":"camera","match":{"schemaVersion":1,"group":"web","mode":"http","paths":["/cgi-bin/","/onvif/"]},)"
            R"("profile":{"passiveData":true,"endpoints":[{"transport":"tcp","port":8080}],"simulationVersion":1,)"
            R"("persona":{"hostname":"cam-1","identity":"abc"},"files":{"http-routes.yaml":"version: 1\n"}}})");
  Route back;
  ASSERT_TRUE(base::json::Decode(text, back));
  EXPECT_EQ(back, r);
  EXPECT_EQ(base::json::Encode(back), text);
  // An empty persona is still written, as null.
  EXPECT_EQ(base::json::Encode(Profile{}), R"({"persona":null})");
}

}  // namespace
}  // namespace engineipc
