// Reading one HTTP/1.x request out of the bytes a connection has sent so far.
#include <algorithm>

#include "device/web.h"
#include "sdk/encoding.h"
#include "sdk/http.h"
#include "sdk/text.h"

namespace decoys {
namespace {

constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxBody = 32768;
constexpr size_t kMaxMethod = 16;
constexpr size_t kMaxChunks = 128;
constexpr size_t kMaxChunkLine = 80;
constexpr size_t kMaxTrailers = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The outcome of decoding a chunked body.
struct Chunked {
  enum Outcome { kIncomplete, kComplete, kInvalid };
  Outcome outcome = kIncomplete;
  std::string_view error;
};

Chunked DecodeChunked(std::string_view data, std::string& body) {
  const auto invalid = [](std::string_view why) { return Chunked{Chunked::kInvalid, why}; };
  body.clear();
  size_t pos = 0, chunks = 0;
  for (;;) {
    const size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) {
      if (data.size() - pos > kMaxChunkLine) return invalid("Chunk header exceeds limit");
      return {};
    }
    if (eol - pos > kMaxChunkLine) return invalid("Chunk header exceeds limit");
    std::string_view size_text = data.substr(pos, eol - pos);
    size_text = size_text.substr(0, size_text.find(';'));
    while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) size_text.remove_suffix(1);
    if (size_text.empty()) return invalid("Invalid chunk size");
    size_t size = 0;
    for (char c : size_text) {
      const int digit = sdk::HexValue(c);
      if (digit < 0) return invalid("Invalid chunk size");
      size = size * 16 + static_cast<size_t>(digit);
      if (size > kMaxBody) return invalid("Invalid chunk size");
    }
    pos = eol + 2;
    if (size == 0) break;
    if (++chunks > kMaxChunks) return invalid("Chunk count exceeds limit");
    if (body.size() + size > kMaxBody) return invalid("Invalid chunk size");
    if (data.size() - pos < size + 2) return {};
    if (data.substr(pos + size, 2) != "\r\n") return invalid("Invalid chunk ending");
    body.append(data.substr(pos, size));
    pos += size + 2;
  }
  // The last chunk: its line end alone ends the body, or trailer fields up to a blank line.
  const std::string_view rest = data.substr(pos);
  if (rest.size() < 2) return {};
  if (rest.starts_with("\r\n")) return {Chunked::kComplete, {}};
  const size_t end = rest.find("\r\n\r\n");
  if ((end == std::string_view::npos ? rest.size() : end + 4) > kMaxTrailers) return invalid("Chunk trailers exceed limit");
  if (end == std::string_view::npos) return {};
  return {Chunked::kComplete, {}};
}

ReadResult Refused(std::string_view why) {
  ReadResult r;
  r.outcome = ReadResult::kRefused;
  r.refusal = why;
  return r;
}

ReadResult OverLimit(int status, std::string_view reason) {
  ReadResult r;
  r.outcome = ReadResult::kOverLimit;
  r.status = status;
  r.reason = reason;
  return r;
}

// Headers with a second occurrence that would make the framing or the host ambiguous.
bool MustBeSingle(std::string_view name) { return name == "content-length" || name == "transfer-encoding" || name == "host"; }

}  // namespace

ReadResult ReadRequest(std::string_view buffer) {
  const size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    return buffer.size() > kMaxHead ? OverLimit(431, "Request Header Fields Too Large") : ReadResult{};
  }
  if (head_end + 4 > kMaxHead) return OverLimit(431, "Request Header Fields Too Large");

  std::string_view head = buffer.substr(0, head_end);
  const size_t line_end = std::min(head.find("\r\n"), head.size());
  const std::vector<std::string_view> parts = Fields(head.substr(0, line_end));
  if (parts.size() != 3 || (parts[2] != "HTTP/1.0" && parts[2] != "HTTP/1.1")) return Refused("Invalid HTTP request");
  const std::string_view method = parts[0], target = parts[1];
  if (!sdk::IsToken(method) || method.size() > kMaxMethod) return Refused("Invalid HTTP request");
  const bool asterisk = method == "OPTIONS" && target == "*";
  if (!asterisk && (!target.starts_with("/") || target.starts_with("//"))) return Refused("Invalid HTTP request");
  if (target.find_first_of(std::string_view("\0\r\n#", 4)) != std::string_view::npos) {
    return Refused("Unsupported HTTP request target");
  }
  ReadResult r;
  WebRequest& req = r.request;
  if (!sdk::ParseRequestTarget(target, req.target)) return Refused("Invalid HTTP request target");
  req.http.method = method;
  req.http.target = target;

  head.remove_prefix(std::min(head.size(), line_end + 2));
  while (!head.empty()) {
    const size_t next = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, next);
    head.remove_prefix(std::min(head.size(), next + 2));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !sdk::IsToken(line.substr(0, colon))) return Refused("Invalid HTTP header");
    const std::string_view value = sdk::TrimSpace(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && c != '\t') || u == 0x7F;
        })) {
      return Refused("Invalid HTTP header");
    }
    const std::string name = sdk::ToLower(line.substr(0, colon));
    auto [it, fresh] = req.http.headers.try_emplace(name, value);
    if (fresh) continue;
    if (MustBeSingle(name)) return Refused("Ambiguous HTTP framing");
    it->second += ", ";
    it->second += value;
  }

  const auto& headers = req.http.headers;
  const auto te = headers.find("transfer-encoding");
  const auto cl = headers.find("content-length");
  const std::string_view rest = buffer.substr(head_end + 4);
  if (const auto ex = headers.find("expect"); ex != headers.end()) r.expect = sdk::ToLower(ex->second);
  if (te != headers.end()) {
    if (cl != headers.end() || !sdk::EqualFoldASCII(te->second, "chunked")) return Refused("Unsupported HTTP framing");
    const Chunked c = DecodeChunked(rest, req.http.body);
    if (c.outcome == Chunked::kInvalid) return Refused(c.error);
    if (c.outcome == Chunked::kIncomplete) {
      r.awaiting_body = true;
      return r;
    }
  } else if (cl != headers.end()) {
    const std::string& text = cl->second;
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Refused("Invalid HTTP content length");
    }
    size_t length = 0;
    for (char c : text) {
      length = length * 10 + static_cast<size_t>(c - '0');
      if (length > kMaxBody) return OverLimit(413, "Content Too Large");
    }
    if (rest.size() < length) {
      r.awaiting_body = true;
      return r;
    }
    req.http.body = rest.substr(0, length);
  }
  r.outcome = ReadResult::kComplete;
  return r;
}

}  // namespace decoys
