// The shells' fuzz target. With the first byte's top bit set, the rest is an SSH session: one
// sign-in envelope or shell command per line ("auth " lines are sign-ins). Otherwise it is a
// Telnet connection as the worker runs it, the first byte choosing the sign-in policy and the
// size of the client's chunks.
#include "device/decoys.h"
#include "testkit/fuzz.h"

namespace {

sdk::Output SSH(const sdk::Input& in) { return decoys::Process("ssh", in); }
sdk::Output Telnet(const sdk::Input& in) { return decoys::Process("telnet", in); }

void SSHSession(std::string_view rest) {
  sdk::Input in;
  in.kind = sdk::kCallConnect;
  in.persona = {{"hostname", "gw"}};
  in.files = {{"etc/motd", "hello\n"}};
  in.commands = {{"show version", "v1\n"}};
  for (int calls = 0; calls < 128; ++calls) {
    const sdk::Output out = testkit::fuzz::CheckedCall(SSH, in);
    if (out.close && in.kind != sdk::kCallAuth) return;
    if (rest.empty()) return;
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    in.state = out.state;
    in.kind = sdk::kCallCommand;
    if (line.starts_with("auth ")) {
      in.kind = sdk::kCallAuth;
      line.remove_prefix(5);
    }
    in.data = sdk::Bytes(line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x80) {
    SSHSession(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    testkit::fuzz::RunSession(data, size, Telnet, {{"hostname", "gw"}});
  }
  return 0;
}
