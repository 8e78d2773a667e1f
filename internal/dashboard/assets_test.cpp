#include "dashboard/assets.h"

#include <gtest/gtest.h>

#include "dashboard/testing.h"

namespace dashboard {
namespace {

// Serves one request from the table and reads the reply off the wire.
testing::WireReply Get(const AssetTable& table, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& method = "GET") {
  httpserver::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  std::string wire;
  httpserver::Response res(
      [&wire](std::string data) -> asio::awaitable<bool> {
        wire += data;
        co_return true;
      },
      method == "HEAD");
  table.Serve(req, res);
  asio::io_context io;
  asio::co_spawn(io, res.Finish(false), asio::detached);
  io.run();
  return testing::ParseWire(wire);
}

TEST(AssetTable, FilesFallBackToTheIndexAndCacheByName) {
  const AssetTable table({
      {"index.html", "<!doctype html><title>x</title>", ""},
      {"assets/main-3f2a91c4.js", "console.log(1)", ""},
      {"vellastone.svg", "<svg/>", ""},
      {"data.bin", "\x01\x02", "application/x-test"},
  });
  struct Case {
    std::string path, type, cache, body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "no-store", "<!doctype html><title>x</title>"},
      {"/index.html", "text/html; charset=utf-8", "no-store", "<!doctype html><title>x</title>"},
      {"/incident/0123", "text/html; charset=utf-8", "no-store", "<!doctype html><title>x</title>"},
      {"/assets", "text/html; charset=utf-8", "no-store", "<!doctype html><title>x</title>"},
      {"/assets/main-3f2a91c4.js", "text/javascript; charset=utf-8", "public, max-age=31536000, immutable",
       "console.log(1)"},
      {"/vellastone.svg", "image/svg+xml", "no-cache", "<svg/>"},
      {"/data.bin", "application/x-test", "no-cache", "\x01\x02"},
  };
  for (const auto& c : cases) {
    const auto r = Get(table, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.Header("Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  const auto head = Get(table, "/assets/main-3f2a91c4.js", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), "14");
}

TEST(AssetTable, ConditionalRequests) {
  const AssetTable table({{"index.html", "page", ""}, {"app.css", "body{}", ""}});
  const std::string etag = Get(table, "/app.css").Header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_NE(etag, Get(table, "/").Header("ETag"));
  EXPECT_EQ(Get(table, "/app.css", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(Get(table, "/app.css", {{"If-None-Match", "\"other\", W/" + etag}}).status, 304);
  const auto changed = Get(table, "/app.css", {{"If-None-Match", "\"other\""}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "body{}");
}

TEST(AssetTable, TheBuiltInPageServes) {
  const auto r = Get(EmbeddedAssets(), "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(r.body.find("#202c40"), std::string::npos);
  EXPECT_EQ(Get(EmbeddedAssets(), "/vellastone.svg").Header("Content-Type"), "image/svg+xml");
}

}  // namespace
}  // namespace dashboard
