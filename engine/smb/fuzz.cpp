// libFuzzer target of the SMB engine's parser: the first byte picks where the session stands
// (a new connection, a negotiated one, or a guest signed in with the share and ipc$ connected),
// the rest arrives as raw transport bytes or as SMB2 packets inside NetBIOS frames, over up to
// four calls with the state carried between them as the worker carries it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/json.h"
#include "sdk/system.h"
#include "smb/smb.h"
#include "smb/state.h"
#include "smb/wire.h"
#include "testkit/fuzz.h"

namespace {

std::string Started(int stage) {
  if (stage == 0) return "";
  smb::State st;
  st.Phase = stage == 1 ? smb::kPhaseNegotiated : smb::kPhaseSession;
  st.Dialect = 0x0210;
  st.Count = stage == 1 ? 1 : 4;
  st.LastID = st.Count - 1;
  if (stage == 2) {
    st.Session = 1;
    st.Sequence = 4;
    st.Trees = {{"1", "public"}, {"2", "ipc$"}};
    smb::Handle root, file, pipe;
    file.Path = "readme.txt";
    pipe.Pipe = "srvsvc";
    // File ids 3 and 4 (little-endian persistent half, then "OTSALLEV").
    st.Handles = {{"0300000000000000"
                   "4f5453414c4c4556",
                   root},
                  {"0400000000000000"
                   "4f5453414c4c4556",
                   file},
                  {"0500000000000000"
                   "4f5453414c4c4556",
                   pipe}};
  }
  return sdk::json::Encode(st);
}

void FixedRandom(void* p, size_t n) {
  auto* b = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sdk::SetRandomSource(FixedRandom);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int stage = data[0] % 3;
  const bool framed = data[0] & 0x80;
  const size_t calls = 1 + data[1] % 4;
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  sdk::RawJSON state(Started(stage));
  const size_t piece = rest.size() / calls + 1;
  for (size_t i = 0; i < calls; ++i) {
    const std::string chunk = rest.substr(std::min(rest.size(), i * piece), piece);
    sdk::Input in;
    in.kind = "data";
    in.data = framed ? smb::NetBIOSFrame(0, chunk) : chunk;
    in.state = state;
    in.persona = {{"hostname", "FILESERVER"}, {"share", "public"}};
    const sdk::Output out = testkit::fuzz::CheckedCall(smb::Step, in);
    if (out.close) break;
    state = out.state;
  }
  return 0;
}
