// The embedded UI as the dashboard serves it under its content-security policy: one hashed module
// script and stylesheet named by index.html, no inline script, no run-time code evaluation.
#include "webui/files.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

namespace {

std::map<std::string, std::string_view> Table() {
  std::map<std::string, std::string_view> out;
  for (const webui::File& f : webui::Files()) out.emplace(std::string(f.path), f.data);
  return out;
}

TEST(WebUI, IndexNamesHashedAssetsThatAreEmbedded) {
  auto files = Table();
  ASSERT_TRUE(files.contains("index.html"));
  const std::string index(files["index.html"]);
  const std::regex script(R"re(<script type="module"[^>]* src="/(assets/[A-Za-z0-9_-]+-[A-Za-z0-9_-]{8}\.js)"></script>)re");
  const std::regex style(R"re(<link rel="stylesheet"[^>]* href="/(assets/[A-Za-z0-9_-]+-[A-Za-z0-9_-]{8}\.css)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index, m, script)) << index;
  EXPECT_TRUE(files.contains(m[1].str())) << m[1];
  ASSERT_TRUE(std::regex_search(index, m, style)) << index;
  EXPECT_TRUE(files.contains(m[1].str())) << m[1];
  // Every script element loads a file; none carries code of its own.
  const std::regex inline_script(R"re(<script(?![^>]*\ssrc=)[^>]*>)re");
  EXPECT_FALSE(std::regex_search(index, inline_script)) << index;
  EXPECT_NE(index.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(index.find("content=\"#202c40\""), std::string::npos);
  EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string::npos);
}

TEST(WebUI, ScriptsNeedNoRuntimeEvaluation) {
  int scripts = 0;
  for (const webui::File& f : webui::Files()) {
    if (!f.path.ends_with(".js")) continue;
    ++scripts;
    EXPECT_EQ(f.data.find("eval("), std::string_view::npos) << f.path;
    EXPECT_EQ(f.data.find("new Function("), std::string_view::npos) << f.path;
  }
  // The main script and the lazily loaded HTTP-rules editor.
  EXPECT_GE(scripts, 2);
}

TEST(WebUI, CarriesItsIcons) {
  auto files = Table();
  ASSERT_TRUE(files.contains("vellastone.svg"));
  EXPECT_TRUE(files["vellastone.svg"].starts_with("<svg"));
  ASSERT_TRUE(files.contains("vellastone-touch.png"));
  EXPECT_TRUE(files["vellastone-touch.png"].starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
