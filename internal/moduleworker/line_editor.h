// The terminal line editor of interactive SSH channels: it echoes what the client types, edits
// the line in place (cursor keys, backspace, the usual control keys), recalls earlier lines with
// the up and down keys and writes the prompt. It speaks the VT100 subset that every terminal
// emulator understands and knows the terminal's width, so that long lines wrap correctly.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moduleworker {

// text with every line feed as carriage return and line feed.
std::string ToCRLF(std::string_view text);

class LineEditor {
 public:
  // Reads at least one byte or fails.
  using ReadFn = std::function<base::Result<size_t>(char*, size_t)>;
  using WriteFn = std::function<base::Status(std::string_view)>;

  LineEditor(ReadFn read, WriteFn write, std::string prompt, int width, int height);

  // Writes the prompt and reads one line, returned without its end. Ctrl-D on an empty line is
  // the end of input (engineipc's text); a read failure is returned unchanged.
  base::Result<std::string> ReadLine();
  // Writes program output with every line feed as carriage return and line feed.
  base::Status Write(std::string_view text);
  // Safe from any task; takes effect at the next key.
  void SetSize(int width, int height);

 private:
  // Handles the escape sequence at the front of pending_; false when it is still incomplete.
  bool Escape();
  void insert(std::string_view s);
  void erase(size_t from, size_t to);
  void SetLine(std::string line, size_t pos);
  void MoveTo(size_t column);
  void WriteRest(size_t clear);
  void Emit(std::string_view s, size_t columns);

  const ReadFn read_;
  const WriteFn write_;
  const std::string prompt_;
  std::atomic<int> width_;

  std::string line_;
  size_t pos_ = 0;
  // Where the cursor stands, counted in columns from the start of the prompt.
  size_t cursor_ = 0;
  bool after_cr_ = false;
  std::string pending_;
  std::string out_;
  std::vector<std::string> history_;
  size_t history_at_ = 0;
  std::string draft_;
};

}  // namespace moduleworker
