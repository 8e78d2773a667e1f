// The named pipes of ipc$: only srvsvc, and on it only what a client needs to list the shares
// (the RPC bind and NetShareEnumAll at level 1). Every other pipe operation is refused.
#include "sdk/text.h"
#include "sdk/encoding.h"
#include "sdk/identity.h"
#include "smb/protocol.h"

namespace smb {
namespace {

const char* const kSummary = "Requested a Windows named-pipe service";
constexpr std::string_view kServerService = "srvsvc";
constexpr uint32_t kAttrNormal = 0x80;
constexpr uint32_t kActionOpened = 1;
constexpr uint32_t kFsctlPipeTransceive = 0x0011C017;
constexpr size_t kMaxHandles = 8;

// DCE/RPC connection-oriented PDUs.
constexpr uint8_t kRequest = 0, kResponse = 2, kFault = 3, kBind = 11, kBindAck = 12;
constexpr uint8_t kFirstAndLastFragment = 0x03;
constexpr uint16_t kNetShareEnumAll = 15;
constexpr uint32_t kFaultOperationRange = 0x1C010002;
constexpr uint16_t kMaxFragment = 4280;
// Abstract syntax srvsvc 3.0 and the NDR transfer syntax 2.0, in their wire form.
constexpr std::string_view kSrvsvcSyntax(
    "\xc8\x4f\x32\x4b\x70\x16\xd3\x01\x12\x78\x5a\x47\xbf\x6e\xe1\x88\x03\x00\x00\x00", 20);
constexpr std::string_view kNDRSyntax(
    "\x04\x5d\x88\x8a\xeb\x1c\xc9\x11\x9f\xe8\x08\x00\x2b\x10\x48\x60\x02\x00\x00\x00", 20);

std::string Evidence(const Message& m, std::string_view pipe) {
  return "SMB2 command=" + std::to_string(m.Command()) + " pipe=" + sdk::Quote(pipe);
}

Reply Refuse(Call& c, const Message& m, uint32_t status, std::string_view pipe) {
  c.Event("access.interaction", kSummary, Evidence(m, pipe));
  Reply r;
  r.status = status;
  return r;
}

std::string PDU(uint8_t type, uint32_t call_id, std::string_view body) {
  std::string out;
  Put8(out, 5);
  Put8(out, 0);
  Put8(out, type);
  Put8(out, kFirstAndLastFragment);
  Put32(out, 0x10);  // little-endian integers, ASCII, IEEE floating point
  Put16(out, static_cast<uint16_t>(16 + body.size()));
  Put16(out, 0);
  Put32(out, call_id);
  return out.append(body);
}

// An NDR conformant and varying UTF-16 string with its terminator, aligned to 4 bytes.
void NDRString(std::string& out, std::string_view text) {
  const std::string wide = ToUTF16(text) + std::string(2, '\0');
  const uint32_t chars = static_cast<uint32_t>(wide.size() / 2);
  Put32(out, chars);
  Put32(out, 0);
  Put32(out, chars);
  out += wide;
  Pad(out, 4);
}

std::string BindAck(uint32_t call_id, std::string_view pdu) {
  std::string body;
  Put16(body, kMaxFragment);
  Put16(body, kMaxFragment);
  Put32(body, 0x12345);  // association group
  const std::string address = "\\PIPE\\srvsvc";
  Put16(body, static_cast<uint16_t>(address.size() + 1));
  body += address;
  body += '\0';
  while ((16 + body.size()) % 4 != 0) body += '\0';
  const size_t count = U8(pdu, 24);
  Put8(body, static_cast<uint8_t>(count));
  Put8(body, 0);
  Put16(body, 0);
  size_t at = 28;
  for (size_t i = 0; i < count; ++i) {
    if (!Has(pdu, at, 24)) return "";
    const size_t transfers = U8(pdu, at + 2);
    if (!Has(pdu, at + 24, 20 * transfers)) return "";
    bool ndr = false;
    for (size_t t = 0; t < transfers; ++t) ndr = ndr || pdu.substr(at + 24 + 20 * t, 20) == kNDRSyntax;
    const bool accepted = ndr && pdu.substr(at + 4, 20) == kSrvsvcSyntax;
    Put16(body, accepted ? 0 : 2);  // acceptance, or provider rejection
    Put16(body, accepted ? 0 : 2);  // proposed transfer syntaxes not supported
    body += accepted ? std::string(kNDRSyntax) : std::string(20, '\0');
    at += 24 + 20 * transfers;
  }
  return PDU(kBindAck, call_id, body);
}

// The share list: the disk share and ipc$.
std::string ShareEnum(const Call& c, uint16_t context) {
  struct Share {
    std::string name;
    uint32_t type;
    std::string comment;
  };
  const Share shares[] = {{sdk::IdentityValue(c.in, "share", "public"), 0, ""}, {"IPC$", 0x80000003, "Remote IPC"}};
  const uint32_t count = 2;
  std::string stub;
  uint32_t referent = 0x00020000;
  Put32(stub, 1);  // level
  Put32(stub, 1);  // union arm
  Put32(stub, referent);
  Put32(stub, count);
  Put32(stub, referent += 4);
  Put32(stub, count);
  for (const Share& s : shares) {
    Put32(stub, referent += 4);
    Put32(stub, s.type);
    Put32(stub, referent += 4);
  }
  for (const Share& s : shares) {
    NDRString(stub, s.name);
    NDRString(stub, s.comment);
  }
  Put32(stub, count);  // total entries
  Put32(stub, referent += 4);
  Put32(stub, 0);  // resume handle
  Put32(stub, 0);  // WERR_OK
  std::string body;
  Put32(body, static_cast<uint32_t>(stub.size()));
  Put16(body, context);
  Put8(body, 0);
  Put8(body, 0);
  return body + stub;
}

// The level a NetShareEnumAll request asks for: after the optional server name comes the
// information container's level.
uint32_t RequestedLevel(std::string_view stub) {
  size_t at = 0;
  if (!Has(stub, at, 4)) return 0;
  if (U32(stub, at) != 0) {
    if (!Has(stub, at + 4, 12)) return 0;
    at += 16 + 2 * size_t{U32(stub, at + 12)};
    at = (at + 3) / 4 * 4;
  } else {
    at += 4;
  }
  return Has(stub, at, 4) ? U32(stub, at) : 0;
}

// The reply to one RPC PDU written to srvsvc, and what the evidence says of it.
std::string Rpc(const Call& c, std::string_view pdu, std::string& what) {
  if (pdu.size() < 16 || U8(pdu, 0) != 5 || U16(pdu, 8) != pdu.size()) {
    what = " rpc=malformed";
    return "";
  }
  const uint32_t call_id = U32(pdu, 12);
  if (U8(pdu, 2) == kBind && Has(pdu, 24, 4)) {
    what = " rpc=bind";
    return BindAck(call_id, pdu);
  }
  if (U8(pdu, 2) != kRequest || !Has(pdu, 24, 0)) {
    what = " rpc=type-" + std::to_string(U8(pdu, 2));
    return "";
  }
  const uint16_t context = U16(pdu, 20), opnum = U16(pdu, 22);
  if (opnum == kNetShareEnumAll && RequestedLevel(pdu.substr(24)) == 1) {
    what = " rpc=NetShareEnumAll";
    return PDU(kResponse, call_id, ShareEnum(c, context));
  }
  what = " rpc=opnum-" + std::to_string(opnum);
  std::string body;
  Put32(body, 32);
  Put16(body, context);
  Put8(body, 0);
  Put8(body, 0);
  Put32(body, kFaultOperationRange);
  Put32(body, 0);
  return PDU(kFault, call_id, body);
}

Reply Create(Call& c, const Message& m) {
  std::string name;
  if (!CreateName(m, name)) return Refuse(c, m, kInvalidParameter, "");
  if (name != kServerService) return Refuse(c, m, kObjectNameNotFound, name);
  if (c.st.Handles.size() >= kMaxHandles) return Refuse(c, m, kAccessDenied, name);
  c.Event("access.interaction", kSummary, Evidence(m, name));
  Reply r;
  r.file_id = NewFileId(c.st);
  c.st.Handles[HandleKey(r.file_id)].Pipe = name;
  r.body = CreateBody(kActionOpened, 0, kAttrNormal, BootTime(c.in), r.file_id);
  return r;
}

}  // namespace

Reply PipeService(Call& c, const Message& m) {
  const uint16_t command = m.Command();
  if (command == kCreate) return Create(c, m);
  const std::string_view b = m.Body();
  Handle* h = FileIdOffset(command) == 0 ? nullptr : FindHandle(c.st, m, FileIdOffset(command));
  if (h && h->Pipe.empty()) h = nullptr;
  const std::string pipe = h ? h->Pipe : "";
  Reply r;
  if (h && command == kClose && b.size() >= 24 && U16(b, 0) == 24) {
    c.Event("access.interaction", kSummary, Evidence(m, pipe));
    c.st.Handles.erase(HandleKey(b.substr(8, 16)));
    Put16(r.body, 60);
    r.body.append(58, '\0');
    return r;
  }
  if (h && command == kWrite && b.size() >= 48 && U16(b, 0) == 49 && Has(m.bytes, U16(b, 2), U32(b, 4))) {
    std::string what;
    h->Pending = Rpc(c, std::string_view(m.bytes).substr(U16(b, 2), U32(b, 4)), what);
    c.Event("access.interaction", kSummary, Evidence(m, pipe) + what);
    Put16(r.body, 17);
    Put16(r.body, 0);
    Put32(r.body, U32(b, 4));
    r.body.append(9, '\0');
    return r;
  }
  if (h && command == kRead && b.size() >= 48 && U16(b, 0) == 49) {
    c.Event("access.interaction", kSummary, Evidence(m, pipe));
    if (h->Pending.empty()) {
      r.status = kPipeEmpty;
      return r;
    }
    const std::string data = h->Pending.substr(0, U32(b, 4));
    h->Pending.erase(0, data.size());
    Put16(r.body, 17);
    Put8(r.body, kHeaderSize + 16);
    Put8(r.body, 0);
    Put32(r.body, static_cast<uint32_t>(data.size()));
    Put32(r.body, static_cast<uint32_t>(h->Pending.size()));
    Put32(r.body, 0);
    r.body += data;
    return r;
  }
  if (h && command == kIoctl && b.size() >= 56 && U16(b, 0) == 57 && U32(b, 4) == kFsctlPipeTransceive &&
      Has(m.bytes, U32(b, 24), U32(b, 28))) {
    std::string what;
    const std::string out = Rpc(c, std::string_view(m.bytes).substr(U32(b, 24), U32(b, 28)), what);
    c.Event("access.interaction", kSummary, Evidence(m, pipe) + what);
    if (out.size() > U32(b, 44)) {
      r.status = kBufferTooSmall;
      return r;
    }
    Put16(r.body, 49);
    Put16(r.body, 0);
    Put32(r.body, kFsctlPipeTransceive);
    r.body.append(b.substr(8, 16));
    Put32(r.body, kHeaderSize + 48);  // input offset, no input
    Put32(r.body, 0);
    Put32(r.body, kHeaderSize + 48);
    Put32(r.body, static_cast<uint32_t>(out.size()));
    Put32(r.body, 0);
    Put32(r.body, 0);
    r.body += out;
    return r;
  }
  return Refuse(c, m, kAccessDenied, pipe);
}

}  // namespace smb
