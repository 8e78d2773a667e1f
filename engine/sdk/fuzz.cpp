// libFuzzer target of the engine call's JSON: any text as an Input. The one-pass decoder must
// agree with the document decoder on whether the text is an Input and on the record it makes, and
// writing the record and reading it again must come back to it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/abi.h"
#include "sdk/encoding.h"
#include "sdk/json.h"
#include "sdk/json_stream.h"
#include "testkit/fuzz.h"

namespace {

// A known text short enough for the fuzzer to meet (a seed holds it), so that the known-text
// path is held to the same agreement.
[[maybe_unused]] const bool known = [] {
  sdk::json::KnowText("a\nb<c\"");
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  // The document reader takes a NUL byte for the end of its text, and so accepts a value followed
  // by one and anything after it, and it drops the bytes of a UTF-8 byte order mark at the start:
  // texts the one-pass decoder refuses, and no worker writes.
  if (text.find('\0') != text.npos) return 0;
  if (!text.empty() && (text[0] == '\xef' || text[0] == '\xbb' || text[0] == '\xbf')) return 0;
  sdk::Input streamed, parsed;
  const bool ok = sdk::json::DecodeStream(text, streamed);
  const auto doc = sdk::json::Decode(text, parsed, /*strict=*/false);
  // The document reader also refuses a number beyond a double's range, where the one-pass
  // decoder skips it as text when no member reads it.
  if (!doc && doc.error().find("number too big") != std::string::npos) return 0;
  testkit::fuzz::Require(ok == static_cast<bool>(doc));
  if (!ok) return 0;
  testkit::fuzz::Require(streamed == parsed);
  // A number with a fraction or exponent inside a JSON value is read as the nearest double the
  // document reader finds, which need not read back as itself: the records that hold one are
  // not written again.
  const auto verbatim = [](const sdk::RawJSON& v) { return v.empty() || sdk::json::stream::IsWritten(v); };
  if (!verbatim(streamed.state) || !verbatim(streamed.simulation)) return 0;
  // Writing turns invalid UTF-8 into U+FFFD, so the first record written may read back changed;
  // from then on a record and its text are stable.
  const std::string written = sdk::json::Encode(streamed);
  sdk::Input again, third;
  testkit::fuzz::Require(sdk::json::DecodeStream(written, again, /*strict=*/true));
  const std::string rewritten = sdk::json::Encode(again);
  testkit::fuzz::Require(sdk::json::DecodeStream(rewritten, third, /*strict=*/true) && third == again);
  testkit::fuzz::Require(sdk::json::Encode(third) == rewritten);
  // A text without invalid UTF-8, and without surrogate escapes that may stand alone, reads back
  // as the same record at once.
  if (sdk::ValidUTF8(text) && text.find("\\ud") == text.npos && text.find("\\uD") == text.npos) {
    testkit::fuzz::Require(again == streamed);
  }
  return 0;
}
