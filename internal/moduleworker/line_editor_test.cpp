#include "moduleworker/line_editor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engineipc/frame.h"

namespace moduleworker {
namespace {

// An editor fed from a fixed list of reads, with what it writes collected.
struct Terminal {
  explicit Terminal(std::vector<std::string> reads, int width = 80)
      : reads_(std::move(reads)),
        editor(
            [this](char* p, size_t n) -> base::Result<size_t> {
              if (next_ == reads_.size()) return base::Fail(std::string(engineipc::kEndOfInput));
              const std::string& r = reads_[next_++];
              EXPECT_LE(r.size(), n);
              std::memcpy(p, r.data(), r.size());
              return r.size();
            },
            [this](std::string_view b) -> base::Status {
              written += b;
              return {};
            },
            "# ", width, 24) {}

  std::vector<std::string> reads_;
  size_t next_ = 0;
  std::string written;
  LineEditor editor;
};

TEST(LineEditor, EditsLines) {
  const struct {
    const char* name;
    std::vector<std::string> reads;
    std::string line;
  } cases[] = {
      {"plain", {"ls -l\r"}, "ls -l"},
      {"split over reads", {"l", "s\r"}, "ls"},
      {"backspace and delete", {"ab\x7f", "c\x08x\r"}, "ax"},
      {"cursor keys insert in the middle", {"ac\x1b[D", "b\r"}, "abc"},
      {"escape split over reads", {"ac\x1b", "[", "Db\r"}, "abc"},
      {"home and end", {"bc\x01" "a\x05" "d\r"}, "abcd"},
      {"kill to start and word", {"foo bar\x17" "baz\r"}, "foo baz"},
      {"ctrl-u", {"junk\x15ok\r"}, "ok"},
      {"ctrl-c drops the line", {"junk\x03ok\n"}, "ok"},
      {"delete key", {"abc\x1b[D\x1b[D\x1b[3~\r"}, "ac"},
  };
  for (const auto& c : cases) {
    Terminal t(c.reads);
    auto line = t.editor.ReadLine();
    ASSERT_TRUE(line) << c.name << ": " << line.error().Message();
    EXPECT_EQ(*line, c.line) << c.name;
  }
}

TEST(LineEditor, EchoesWithPromptAndEndsLinesOnce) {
  // CR LF is one line end; the next line starts with the prompt again.
  Terminal t({"id\r\n", "pwd\r"});
  EXPECT_EQ(t.editor.ReadLine().value(), "id");
  EXPECT_EQ(t.written, "# id\r\n");
  EXPECT_EQ(t.editor.ReadLine().value(), "pwd");
  EXPECT_EQ(t.written, "# id\r\n# pwd\r\n");
  ASSERT_TRUE(t.editor.Write("a\nb\n"));
  EXPECT_EQ(t.written, "# id\r\n# pwd\r\na\r\nb\r\n");
}

TEST(LineEditor, HistoryRecallsEarlierLines) {
  Terminal t({"one\r", "two\r", "\x1b[A\x1b[A\r", "\x1b[A\x1b[B\x1b[B\r"});
  EXPECT_EQ(t.editor.ReadLine().value(), "one");
  EXPECT_EQ(t.editor.ReadLine().value(), "two");
  EXPECT_EQ(t.editor.ReadLine().value(), "one");
  // Down past the newest entry gives back the line being typed (empty here).
  EXPECT_EQ(t.editor.ReadLine().value(), "");
}

TEST(LineEditor, EndOfInputAndReadErrors) {
  Terminal eof({"\x04"});
  auto r = eof.editor.ReadLine();
  ASSERT_FALSE(r);
  EXPECT_TRUE(engineipc::IsEndOfInput(r.error()));
  // Ctrl-D inside a line deletes instead.
  Terminal del({"ab\x1b[D\x04\r"});
  EXPECT_EQ(del.editor.ReadLine().value(), "a");
  Terminal cut({"abc"});
  EXPECT_FALSE(cut.editor.ReadLine());
}

TEST(LineEditor, WrapsAtTheTerminalWidth) {
  // Width 20: the prompt and 18 characters fill the first row.
  Terminal t({std::string(20, 'x') + "\r"}, 20);
  EXPECT_EQ(t.editor.ReadLine().value(), std::string(20, 'x'));
  EXPECT_EQ(t.written, "# " + std::string(18, 'x') + "\r\nxx\r\n");
  // A cursor move across the wrap goes up a row.
  Terminal back({std::string(19, 'y') + "\x01\r"}, 20);
  back.editor.ReadLine().value();
  EXPECT_NE(back.written.find("\x1b[1A\r\x1b[2C"), std::string::npos) << back.written;
  // A resize counts from the next key on.
  Terminal resized({"ab", std::string(10, 'z') + "\r"}, 80);
  resized.editor.SetSize(10, 10);
  resized.editor.ReadLine().value();
  EXPECT_NE(resized.written.find("zzzzzz\r\nzz"), std::string::npos) << resized.written;
}

}  // namespace
}  // namespace moduleworker
