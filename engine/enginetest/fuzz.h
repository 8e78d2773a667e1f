// Shared part of the engines' fuzz targets (header only: the targets are built by clang apart
// from the native build, without the test libraries).
#pragma once

#include <string>
#include <string_view>

#include "sdk/abi.h"
#include "sdk/json.h"

namespace enginetest {

// bytes as two data calls of one session, cut at cut, so that the state the first call writes
// is read by the second; every Output must encode. call maps an Input to an Output.
template <class F>
void TwoCalls(F&& call, sdk::Input in, std::string_view bytes, size_t cut) {
  in.kind = sdk::kCallData;
  in.data = std::string(bytes.substr(0, cut));
  sdk::Output out = call(in);
  if (!out.close) {
    in.state = out.state;
    in.data = std::string(bytes.substr(cut));
    out = call(in);
  }
  (void)sdk::json::Encode(out);
}

}  // namespace enginetest
