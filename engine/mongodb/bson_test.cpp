#include "mongodb/bson.h"

#include <gtest/gtest.h>

namespace mongodb::bson {
namespace {

TEST(BSON, BuildsValidatesAndRenders) {
  const std::string inner = Builder().Int32("a", 1).String("b", "x\"y").Finish();
  const std::string doc = Builder()
                              .String("find", "users")
                              .Document("filter", inner)
                              .Array("list", {Builder().Bool("t", true).Finish()})
                              .Int64("big", -5)
                              .Double("ratio", 0.5)
                              .Binary("blob", std::string(7, 'b'))
                              .Finish();
  EXPECT_EQ(Validate(doc + "trailing"), doc.size());
  EXPECT_EQ(Render(doc, 16000),
            "find=\"users\" filter={a=1 b=\"x\\\"y\"} list={0={t=[BSON type 8]}} big=-5 ratio=0.5 blob=[binary 7 bytes]");
  Element e;
  ASSERT_TRUE(Find(doc, "big", e));
  int64_t v = 0;
  EXPECT_TRUE(e.Integer(v));
  EXPECT_EQ(v, -5);
  // Numbers compare by value across types.
  Element one_int, one_double;
  const std::string int_doc = Builder().Int32("n", 1).Finish(), double_doc = Builder().Double("n", 1.0).Finish();
  ASSERT_TRUE(Find(int_doc, "n", one_int));
  ASSERT_TRUE(Find(double_doc, "n", one_double));
  EXPECT_TRUE(one_int == one_double);

  std::string deep = Builder().Int32("x", 1).Finish();
  for (int i = 0; i < 10; ++i) deep = Builder().Document("d", deep).Finish();
  EXPECT_EQ(Render(deep, 16000), "d={d={d={d={d={d={d={d={d=[depth limit]}}}}}}}}");
  EXPECT_LE(Render(Builder().String("s", std::string(20000, 'x')).Finish(), 100).size(), 20010u);
}

TEST(BSON, RefusesMalformedDocuments) {
  const std::string good = Builder().String("k", "v").Finish();
  std::string too_deep = Builder().Finish();
  for (int i = 0; i <= kMaxDepth; ++i) too_deep = Builder().Document("d", too_deep).Finish();
  std::string bad_string = good;
  bad_string[7] = 9;  // string length past the document
  std::string bad_type = good;
  bad_type[4] = 0x42;
  std::string bad_bool = Builder().Bool("b", true).Finish();
  bad_bool[7] = 2;
  const std::string cases[] = {
      "",
      std::string("\x05\x00\x00\x00", 4),
      std::string("\x06\x00\x00\x00\x00\x01", 6),  // no trailing NUL
      good.substr(0, good.size() - 1),
      bad_string,
      bad_type,
      bad_bool,
      too_deep,
  };
  for (const std::string& c : cases) EXPECT_EQ(Validate(c), 0u);
}

}  // namespace
}  // namespace mongodb::bson
