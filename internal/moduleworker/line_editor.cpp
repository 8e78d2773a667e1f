#include "moduleworker/line_editor.h"

#include <algorithm>
#include <utility>

#include "engineipc/frame.h"

namespace moduleworker {
namespace {

constexpr unsigned char kEscape = 0x1b;
constexpr size_t kHistory = 100;
// An escape sequence longer than this is noise, not a key.
constexpr size_t kMaxEscape = 16;

enum class Key { kMore, kLine, kEnd };

std::string CSI(size_t n, char final) { return "\x1b[" + std::to_string(n) + final; }

}  // namespace

LineEditor::LineEditor(ReadFn read, WriteFn write, std::string prompt, int width, int /*height*/)
    : read_(std::move(read)), write_(std::move(write)), prompt_(std::move(prompt)), width_(std::max(width, 1)) {}

void LineEditor::SetSize(int width, int /*height*/) { width_.store(std::max(width, 1)); }

std::string ToCRLF(std::string_view text) {
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

base::Status LineEditor::Write(std::string_view text) {
  if (text.empty()) return {};
  return write_(ToCRLF(text));
}

void LineEditor::Emit(std::string_view s, size_t columns) {
  out_ += s;
  cursor_ += columns;
  // A terminal holds the cursor at the end of a full row until the next character; moving it to
  // the next row at once keeps the column arithmetic simple.
  if (columns > 0 && cursor_ % static_cast<size_t>(width_.load()) == 0) out_ += "\r\n";
}

void LineEditor::MoveTo(size_t column) {
  const size_t w = static_cast<size_t>(width_.load());
  const size_t from_row = cursor_ / w, to_row = column / w;
  if (to_row < from_row) out_ += CSI(from_row - to_row, 'A');
  if (to_row > from_row) out_ += CSI(to_row - from_row, 'B');
  if (cursor_ % w != column % w) {
    out_ += '\r';
    if (column % w > 0) out_ += CSI(column % w, 'C');
  }
  cursor_ = column;
}

void LineEditor::WriteRest(size_t clear) {
  const std::string_view rest = std::string_view(line_).substr(pos_);
  Emit(rest, rest.size());
  Emit(std::string(clear, ' '), clear);
  MoveTo(prompt_.size() + pos_);
}

void LineEditor::insert(std::string_view s) {
  line_.insert(pos_, s);
  Emit(s, s.size());
  pos_ += s.size();
  if (pos_ < line_.size()) WriteRest(0);
}

void LineEditor::erase(size_t from, size_t to) {
  if (from >= to) return;
  MoveTo(prompt_.size() + from);
  line_.erase(from, to - from);
  pos_ = from;
  WriteRest(to - from);
}

void LineEditor::SetLine(std::string line, size_t pos) {
  MoveTo(prompt_.size());
  const size_t old = line_.size();
  line_ = std::move(line);
  pos_ = 0;
  Emit(line_, line_.size());
  const size_t clear = old > line_.size() ? old - line_.size() : 0;
  Emit(std::string(clear, ' '), clear);
  pos_ = std::min(pos, line_.size());
  MoveTo(prompt_.size() + pos_);
}

bool LineEditor::Escape() {
  if (pending_.size() < 2) return false;
  size_t end = 0;
  if (pending_[1] == '[' || pending_[1] == 'O') {
    for (size_t i = 2; i < pending_.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(pending_[i]);
      if (c >= 0x40 && c <= 0x7e) {
        end = i + 1;
        break;
      }
    }
    if (end == 0) {
      if (pending_.size() < kMaxEscape) return false;
      pending_.erase(0, 1);
      return true;
    }
  } else {
    // Alt with a key: the key alone.
    pending_.erase(0, 1);
    return true;
  }
  const std::string seq = pending_.substr(2, end - 2);
  pending_.erase(0, end);
  const char final = seq.back();
  const std::string params = seq.substr(0, seq.size() - 1);
  if (final == 'A' && history_at_ > 0) {
    if (history_at_ == history_.size()) draft_ = line_;
    --history_at_;
    SetLine(history_[history_at_], history_[history_at_].size());
  } else if (final == 'B' && history_at_ < history_.size()) {
    ++history_at_;
    std::string next = history_at_ == history_.size() ? draft_ : history_[history_at_];
    const size_t n = next.size();
    SetLine(std::move(next), n);
  } else if (final == 'C' && pos_ < line_.size()) {
    MoveTo(prompt_.size() + ++pos_);
  } else if (final == 'D' && pos_ > 0) {
    MoveTo(prompt_.size() + --pos_);
  } else if (final == 'H' || (final == '~' && (params == "1" || params == "7"))) {
    pos_ = 0;
    MoveTo(prompt_.size());
  } else if (final == 'F' || (final == '~' && (params == "4" || params == "8"))) {
    pos_ = line_.size();
    MoveTo(prompt_.size() + pos_);
  } else if (final == '~' && params == "3") {
    erase(pos_, std::min(pos_ + 1, line_.size()));
  }
  return true;
}

base::Result<std::string> LineEditor::ReadLine() {
  line_.clear();
  pos_ = 0;
  cursor_ = 0;
  history_at_ = history_.size();
  draft_.clear();
  Emit(prompt_, prompt_.size());
  char buf[512];
  for (;;) {
    while (!pending_.empty()) {
      const unsigned char c = static_cast<unsigned char>(pending_[0]);
      if (c == kEscape) {
        if (!Escape()) break;
        continue;
      }
      pending_.erase(0, 1);
      const bool skip = after_cr_ && (c == '\n' || c == 0);
      after_cr_ = c == '\r';
      if (skip) continue;
      Key k = Key::kMore;
      switch (c) {
        case '\r':
        case '\n':
          k = Key::kLine;
          break;
        case 1:  // Ctrl-A
          pos_ = 0;
          MoveTo(prompt_.size());
          break;
        case 2:  // Ctrl-B
          if (pos_ > 0) MoveTo(prompt_.size() + --pos_);
          break;
        case 3:  // Ctrl-C: the line is dropped
          MoveTo(prompt_.size() + line_.size());
          out_ += "^C\r\n";
          line_.clear();
          pos_ = 0;
          cursor_ = 0;
          Emit(prompt_, prompt_.size());
          break;
        case 4:  // Ctrl-D
          if (line_.empty()) {
            k = Key::kEnd;
          } else {
            erase(pos_, std::min(pos_ + 1, line_.size()));
          }
          break;
        case 5:  // Ctrl-E
          pos_ = line_.size();
          MoveTo(prompt_.size() + pos_);
          break;
        case 6:  // Ctrl-F
          if (pos_ < line_.size()) MoveTo(prompt_.size() + ++pos_);
          break;
        case 8:
        case 127:
          if (pos_ > 0) erase(pos_ - 1, pos_);
          break;
        case 11:  // Ctrl-K
          erase(pos_, line_.size());
          break;
        case 21:  // Ctrl-U
          erase(0, pos_);
          break;
        case 23: {  // Ctrl-W: the word before the cursor
          size_t from = pos_;
          while (from > 0 && line_[from - 1] == ' ') --from;
          while (from > 0 && line_[from - 1] != ' ') --from;
          erase(from, pos_);
          break;
        }
        default:
          if (c >= 0x20) insert(std::string_view(reinterpret_cast<const char*>(&c), 1));
          break;
      }
      if (k == Key::kMore) continue;
      if (k == Key::kEnd) {
        out_ += "\r\n";
        std::string out = std::move(out_);
        out_.clear();
        VS_TRY(write_(out));
        return base::Fail(std::string(engineipc::kEndOfInput));
      }
      MoveTo(prompt_.size() + line_.size());
      out_ += "\r\n";
      cursor_ = 0;
      std::string out = std::move(out_);
      out_.clear();
      VS_TRY(write_(out));
      if (!line_.empty() && (history_.empty() || history_.back() != line_)) {
        if (history_.size() == kHistory) history_.erase(history_.begin());
        history_.push_back(line_);
      }
      return std::move(line_);
    }
    if (!out_.empty()) {
      std::string out = std::move(out_);
      out_.clear();
      VS_TRY(write_(out));
    }
    auto n = read_(buf, sizeof buf);
    if (!n) return std::unexpected(std::move(n).error());
    pending_.append(buf, *n);
  }
}

}  // namespace moduleworker
