// The simulated disk share: a flat folder of at most 8 small files and empty folders held in the
// session state, with the file and information classes that file managers and command-line
// clients ask for.
#include <algorithm>
#include <iterator>

#include "sdk/encoding.h"
#include "sdk/identity.h"
#include "sdk/sha256.h"
#include "sdk/text.h"
#include "smb/protocol.h"

namespace smb {
namespace {

constexpr size_t kMaxHandles = 8;
constexpr size_t kMaxFiles = 8;
constexpr size_t kMaxFileSize = 4096;
constexpr size_t kMaxShareBytes = 16384;
constexpr size_t kMaxName = 128;
constexpr uint64_t kAllocationSize = 4096;
constexpr uint32_t kAttrDirectory = 0x10, kAttrArchive = 0x20, kAttrNormal = 0x80;

constexpr uint32_t kDispositionSupersede = 0, kDispositionOpen = 1, kDispositionCreate = 2, kDispositionOpenIf = 3,
                   kDispositionOverwrite = 4, kDispositionOverwriteIf = 5;
constexpr uint32_t kOptionDirectory = 0x1, kOptionNonDirectory = 0x40, kOptionDeleteOnClose = 0x1000;
constexpr uint32_t kActionOpened = 1, kActionCreated = 2;
constexpr uint8_t kRestartScans = 0x1, kSingleEntry = 0x2;
constexpr uint8_t kInfoFile = 1, kInfoFileSystem = 2;

const char* const kOpened = "Opened a file on the simulated share";
const char* const kTruncated = "Truncated a file on the simulated share";
const char* const kChanged = "Changed simulated file information";
const char* const kGeneric = "Requested a file-sharing operation";

// The root (the empty name) or a folder made in it.
bool IsDirectory(const Call& c, std::string_view name) {
  return name.empty() || std::binary_search(c.st.Directories.begin(), c.st.Directories.end(), name);
}

// What the share reports about the root, a folder or a file.
struct Entry {
  std::string name;  // empty for the root
  bool directory = true;
  uint64_t size = 0;
  uint32_t attributes = kAttrDirectory;
  uint64_t index = 1;
  uint64_t time = 0;  // each of the four file times
};

Entry Describe(const Call& c, std::string_view path) {
  Entry e;
  e.name = std::string(path);
  e.time = BootTime(c.in);
  if (IsDirectory(c, path)) return e;
  const auto it = c.files.find(e.name);
  e.directory = false;
  e.size = it == c.files.end() ? 0 : it->second.size();
  e.attributes = kAttrArchive;
  return e;
}

size_t ShareBytes(const FileMap& files) {
  size_t n = 0;
  for (const auto& [name, content] : files) n += content.size();
  return n;
}

std::string Evidence(const Message& m, std::string_view path) {
  return "SMB2 command=" + std::to_string(m.Command()) + " path=" + sdk::Quote(path);
}

void Times(std::string& out, uint64_t time) {
  for (int i = 0; i < 4; ++i) Put64(out, time);
}

Reply Answer(Call& c, const Message& m, std::string_view path, uint32_t status, const char* summary,
             std::string extra = "", const char* detection = "access.interaction") {
  c.Event(detection, summary, Evidence(m, path) + extra);
  Reply r;
  r.status = status;
  return r;
}

// Output of QUERY_INFO and QUERY_DIRECTORY: structure size 9 and the buffer right after it.
Reply Buffer(std::string_view data) {
  Reply r;
  Put16(r.body, 9);
  Put16(r.body, kHeaderSize + 8);
  Put32(r.body, static_cast<uint32_t>(data.size()));
  r.body.append(data);
  return r;
}

// The share handle a file command names once its body is well-formed: the body must hold its
// fixed part (an odd structure size counts one byte of buffer) and start with structure_size. Otherwise the
// failure is answered into failure (INVALID_PARAMETER, or INVALID_HANDLE for a handle the share
// did not open) and the result is nullptr.
Handle* Target(Call& c, const Message& m, uint16_t structure_size, const char* summary, Reply& failure) {
  const std::string_view b = m.Body();
  if (b.size() < (structure_size & ~1u) || U16(b, 0) != structure_size) {
    failure = Answer(c, m, "", kInvalidParameter, summary);
    return nullptr;
  }
  Handle* h = FindHandle(c.st, m, FileIdOffset(m.Command()));
  if (!h || !h->Pipe.empty()) {
    failure = Answer(c, m, "", kInvalidHandle, kGeneric);
    return nullptr;
  }
  return h;
}

Reply Create(Call& c, const Message& m) {
  const std::string_view b = m.Body();
  std::string name;
  if (!CreateName(m, name)) return Answer(c, m, "", kInvalidParameter, kOpened);
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos || name == "." || name == ".." ||
      Runes(name) > kMaxName || c.st.Handles.size() >= kMaxHandles) {
    return Answer(c, m, name, kAccessDenied, kOpened);
  }
  const uint32_t disposition = U32(b, 36), options = U32(b, 40);
  if (disposition > kDispositionOverwriteIf) return Answer(c, m, name, kInvalidParameter, kOpened);
  const bool root = name.empty();
  const bool directory = IsDirectory(c, name), file = !directory && c.files.count(name) != 0;
  if (directory && (options & kOptionNonDirectory)) return Answer(c, m, name, kFileIsADirectory, kOpened);
  if (file && (options & kOptionDirectory)) return Answer(c, m, name, kNotADirectory, kOpened);
  const bool exists = directory || file;
  if (exists && disposition == kDispositionCreate) return Answer(c, m, name, kObjectNameCollision, kOpened);

  uint32_t action = kActionOpened;
  if (file && (disposition == kDispositionSupersede || disposition == kDispositionOverwrite ||
               disposition == kDispositionOverwriteIf)) {
    c.files[name].clear();
    c.Event("risk.disruption", kTruncated, Evidence(m, name));
  } else if (exists) {
    c.Event("access.interaction", kOpened, Evidence(m, name));
  } else if (disposition == kDispositionOpen || disposition == kDispositionOverwrite) {
    return Answer(c, m, name, kObjectNameNotFound, kOpened);
  } else if (c.files.size() + c.st.Directories.size() >= kMaxFiles) {
    return Answer(c, m, name, kAccessDenied, kOpened);
  } else if (options & kOptionDirectory) {
    // A folder is made only new (create) or if missing (open-if); nothing can replace one.
    if (disposition != kDispositionCreate && disposition != kDispositionOpenIf) {
      return Answer(c, m, name, kInvalidParameter, kOpened);
    }
    c.st.Directories.insert(std::upper_bound(c.st.Directories.begin(), c.st.Directories.end(), name), name);
    action = kActionCreated;
    c.Event("access.interaction", kOpened, Evidence(m, name));
  } else {
    c.files[name] = sdk::Bytes();
    action = kActionCreated;
    c.Event("access.interaction", kOpened, Evidence(m, name));
  }

  Reply r;
  r.file_id = NewFileId(c.st);
  Handle& h = c.st.Handles[HandleKey(r.file_id)];
  h.Path = name;
  h.Delete = !root && (options & kOptionDeleteOnClose);
  const Entry e = Describe(c, name);
  r.body = CreateBody(action, e.size, e.attributes, e.time, r.file_id);
  return r;
}

Reply Close(Call& c, const Message& m) {
  const std::string_view b = m.Body();
  Reply failure;
  const Handle* h = Target(c, m, 24, "Closed a simulated share file", failure);
  if (!h) return failure;
  const Entry e = Describe(c, h->Path);
  const bool deleted = h->Delete && !h->Path.empty();
  c.Event(deleted ? "risk.disruption" : "access.interaction",
          deleted ? "Deleted a file on the simulated share" : "Closed a simulated share file", Evidence(m, h->Path));
  if (deleted && e.directory) {
    std::erase(c.st.Directories, h->Path);
  } else if (deleted) {
    c.files.erase(h->Path);
  }
  c.st.Handles.erase(HandleKey(b.substr(8, 16)));
  Reply r;
  std::string& out = r.body;
  Put16(out, 60);
  Put16(out, 0);
  Put32(out, 0);
  Times(out, e.time);
  Put64(out, kAllocationSize);
  Put64(out, e.size);
  Put32(out, e.attributes);
  return r;
}

Reply Flush(Call& c, const Message& m) {
  Reply failure;
  const Handle* h = Target(c, m, 24, "Flushed a simulated file", failure);
  if (!h) return failure;
  c.Event("access.interaction", "Flushed a simulated file", Evidence(m, h->Path));
  return FixedReply(4);
}

Reply Read(Call& c, const Message& m) {
  const char* const summary = "Read a file from the simulated share";
  const std::string_view b = m.Body();
  Reply failure;
  const Handle* h = Target(c, m, 49, summary, failure);
  if (!h) return failure;
  const uint32_t length = U32(b, 4);
  const uint64_t offset = U64(b, 8);
  const std::string io = " offset=" + std::to_string(offset) + " bytes=" + std::to_string(length);
  if (IsDirectory(c, h->Path) || length > kMaxFileSize) return Answer(c, m, h->Path, kInvalidParameter, summary, io);
  const auto file = c.files.find(h->Path);
  const std::string_view content = file == c.files.end() ? std::string_view() : std::string_view(file->second);
  if (offset >= content.size()) return Answer(c, m, h->Path, kEndOfFile, summary, io);
  const std::string data(content.substr(offset, length));
  c.Event("access.interaction", summary,
          Evidence(m, h->Path) + " offset=" + std::to_string(offset) + " bytes=" + std::to_string(data.size()));
  Reply r;
  Put16(r.body, 17);
  Put8(r.body, kHeaderSize + 16);
  Put8(r.body, 0);
  Put32(r.body, static_cast<uint32_t>(data.size()));
  Put32(r.body, 0);
  Put32(r.body, 0);
  r.body += data;
  return r;
}

bool Executable(std::string_view path) {
  for (std::string_view ext : {".exe", ".dll", ".ps1", ".bat", ".cmd", ".vbs", ".js"}) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return true;
  }
  return false;
}

Reply Write(Call& c, const Message& m) {
  const char* const summary = "Wrote a file to the simulated share";
  const std::string_view b = m.Body();
  Reply failure;
  const Handle* h = Target(c, m, 49, summary, failure);
  if (!h) return failure;
  const uint16_t data_at = U16(b, 2);
  const uint32_t length = U32(b, 4);
  const uint64_t offset = U64(b, 8);
  if (IsDirectory(c, h->Path) || data_at < kHeaderSize + 48 || !Has(m.bytes, data_at, length)) {
    return Answer(c, m, h->Path, kInvalidParameter, summary);
  }
  const std::string_view data = std::string_view(m.bytes).substr(data_at, length);
  const std::string io =
      " offset=" + std::to_string(offset) + " bytes=" + std::to_string(length) + " sha256=" + sdk::SHA256Hex(data);
  std::string& content = c.files[h->Path];
  const size_t grown = std::max<uint64_t>(content.size(), offset + length);
  if (length > kMaxFileSize || offset > kMaxFileSize || offset + length > kMaxFileSize ||
      ShareBytes(c.files) - content.size() + grown > kMaxShareBytes) {
    return Answer(c, m, h->Path, kAccessDenied, summary, io);
  }
  if (content.size() < grown) content.resize(grown, '\0');
  content.replace(offset, length, data);
  if (Executable(h->Path)) {
    c.Event("risk.execution", "Wrote executable content to the simulated share", Evidence(m, h->Path) + io);
  } else {
    c.Event("access.interaction", summary, Evidence(m, h->Path) + io);
  }
  Reply r;
  Put16(r.body, 17);
  Put16(r.body, 0);
  Put32(r.body, length);
  Put32(r.body, 0);
  Put16(r.body, 0);
  Put16(r.body, 0);
  Put8(r.body, 0);
  return r;
}

// One directory entry of an information class; the caller sets the next-entry offset.
std::string DirectoryEntry(uint8_t info_class, const Entry& e) {
  const std::string name = ToUTF16(e.name);
  std::string out;
  Put32(out, 0);  // next entry offset
  Put32(out, 0);  // file index
  if (info_class == 12) {
    Put32(out, static_cast<uint32_t>(name.size()));
    return out + name;
  }
  Times(out, e.time);
  Put64(out, e.size);
  Put64(out, kAllocationSize);
  Put32(out, e.attributes);
  Put32(out, static_cast<uint32_t>(name.size()));
  if (info_class != 1) Put32(out, 0);  // EA size
  if (info_class == 3 || info_class == 37) {
    Put8(out, 0);  // no short name
    Put8(out, 0);
    out.append(24, '\0');
  }
  if (info_class == 37) {
    Put16(out, 0);
    Put64(out, e.index);
  } else if (info_class == 38) {
    Put32(out, 0);
    Put64(out, e.index);
  }
  return out + name;
}

bool Matches(std::string_view pattern, std::string_view name) {
  return pattern == "*" || pattern == "*.*" || sdk::ToLower(pattern) == name;
}

Reply QueryDirectory(Call& c, const Message& m) {
  const char* const summary = "Listed files on the simulated share";
  const std::string_view b = m.Body();
  Reply failure;
  Handle* h = Target(c, m, 33, summary, failure);
  if (!h) return failure;
  const uint8_t info_class = U8(b, 2), flags = U8(b, 3);
  const uint16_t name_at = U16(b, 24), name_len = U16(b, 26);
  const uint32_t capacity = U32(b, 28);
  std::string pattern;
  if (!IsDirectory(c, h->Path) ||
      (name_len != 0 && (!Has(m.bytes, name_at, name_len) ||
                         !FromUTF16(std::string_view(m.bytes).substr(name_at, name_len), pattern)))) {
    return Answer(c, m, h->Path, kInvalidParameter, summary);
  }
  if (pattern.empty()) pattern = "*";
  if (info_class != 1 && info_class != 2 && info_class != 3 && info_class != 12 && info_class != 37 &&
      info_class != 38) {
    return Answer(c, m, h->Path, kInvalidInfoClass, summary, " pattern=" + sdk::Quote(pattern));
  }
  if (flags & kRestartScans) {
    h->Cursor = 0;
    h->Listed = false;
  }
  if (h->Cursor == 0 && !h->Listed) h->Pattern = pattern;
  const std::string extra = " pattern=" + sdk::Quote(h->Pattern);
  if (h->Listed) return Answer(c, m, h->Path, kNoMoreFiles, summary, extra);

  // A folder lists itself and its parent first, as every folder does; the root then lists its
  // folders and files in name order.
  std::vector<Entry> entries = {Describe(c, h->Path), Describe(c, "")};
  entries[0].name = ".";
  entries[1].name = "..";
  if (h->Path.empty()) {
    std::vector<std::string> names = c.st.Directories;
    for (const auto& [name, content] : c.files) names.push_back(name);
    std::sort(names.begin(), names.end());
    uint64_t index = 2;
    for (const std::string& name : names) {
      entries.push_back(Describe(c, name));
      entries.back().index = index++;
    }
  }
  std::vector<Entry> matches;
  for (Entry& e : entries) {
    if (Matches(h->Pattern, e.name)) matches.push_back(std::move(e));
  }
  std::string out;
  size_t last = 0;
  size_t taken = 0;
  for (size_t i = static_cast<size_t>(h->Cursor); i < matches.size(); ++i) {
    const std::string entry = DirectoryEntry(info_class, matches[i]);
    const size_t start = (out.size() + 7) / 8 * 8;
    if (start + entry.size() > capacity) break;
    if (taken > 0) {
      Pad(out, 8);
      Set32(out, last, static_cast<uint32_t>(start - last));
    }
    last = start;
    out += entry;
    ++taken;
    if (flags & kSingleEntry) break;
  }
  if (taken == 0 && static_cast<size_t>(h->Cursor) < matches.size()) {
    return Answer(c, m, h->Path, kBufferTooSmall, summary, extra);
  }
  h->Cursor += static_cast<int64_t>(taken);
  if (static_cast<size_t>(h->Cursor) >= matches.size()) h->Listed = true;
  if (taken == 0) return Answer(c, m, h->Path, kNoMoreFiles, summary, extra);
  c.Event("access.interaction", summary, Evidence(m, h->Path) + extra);
  return Buffer(out);
}

std::string BasicInfo(const Entry& e) {
  std::string out;
  Times(out, e.time);
  Put32(out, e.attributes);
  Put32(out, 0);
  return out;
}

std::string StandardInfo(const Entry& e, bool delete_pending) {
  std::string out;
  Put64(out, kAllocationSize);
  Put64(out, e.size);
  Put32(out, 1);
  Put8(out, delete_pending ? 1 : 0);
  Put8(out, e.directory ? 1 : 0);
  Put16(out, 0);
  return out;
}

std::string NameInfo(const Entry& e) {
  const std::string name = ToUTF16("\\" + e.name);
  std::string out;
  Put32(out, static_cast<uint32_t>(name.size()));
  return out + name;
}

// The share's volume, the decoy's own: a drive of 500 GB to 8 TB as drives are sold, less what
// the partition keeps, with 10 to 80 % of it free, and a serial number.
struct Volume {
  uint64_t total_units, free_units;
  uint32_t serial;
};

constexpr uint32_t kSectorsPerUnit = 8, kBytesPerSector = 512;

Volume VolumeOf(const sdk::Input& in) {
  constexpr uint64_t kDriveGB[] = {500, 1000, 2000, 3000, 4000, 6000, 8000};
  const uint64_t h = sdk::IdentityNumber(in, "volume");
  const uint64_t drive_units = kDriveGB[h % std::size(kDriveGB)] * 1000000000 / (kSectorsPerUnit * kBytesPerSector);
  const uint64_t total = drive_units - (h >> 8) % 65536;
  return {total, total * (10 + (h >> 24) % 71) / 100, static_cast<uint32_t>(h >> 32)};
}

// The answer of one information class, or nullopt for a class the share does not serve.
std::optional<std::string> Information(uint8_t type, uint8_t info_class, const Entry& e, const Handle& h,
                                       const sdk::Input& in) {
  std::string out;
  if (type == kInfoFile) {
    switch (info_class) {
      case 4: return BasicInfo(e);
      case 5: return StandardInfo(e, h.Delete);
      case 6: Put64(out, 1); return out;
      case 9: return NameInfo(e);
      case 18:
        out = BasicInfo(e) + StandardInfo(e, h.Delete);
        Put64(out, 1);               // internal
        Put32(out, 0);               // EA size
        Put32(out, kMaximalAccess);  // access
        Put64(out, 0);               // position
        Put32(out, 0);               // mode
        Put32(out, 0);               // alignment
        return out + NameInfo(e);
      case 34:
        Times(out, e.time);
        Put64(out, kAllocationSize);
        Put64(out, e.size);
        Put32(out, e.attributes);
        Put32(out, 0);
        return out;
      case 35:
        Put32(out, e.attributes);
        Put32(out, 0);
        return out;
      default: return std::nullopt;
    }
  }
  if (type != kInfoFileSystem) return std::nullopt;
  const Volume volume = VolumeOf(in);
  switch (info_class) {
    case 1: {
      const std::string label = ToUTF16("Data");
      Put64(out, e.time);  // volume creation
      Put32(out, volume.serial);
      Put32(out, static_cast<uint32_t>(label.size()));
      Put8(out, 0);
      Put8(out, 0);
      return out + label;
    }
    case 3:
      Put64(out, volume.total_units);
      Put64(out, volume.free_units);
      Put32(out, kSectorsPerUnit);
      Put32(out, kBytesPerSector);
      return out;
    case 5: {
      const std::string name = ToUTF16("NTFS");
      Put32(out, 0x00040003);
      Put32(out, 255);
      Put32(out, static_cast<uint32_t>(name.size()));
      return out + name;
    }
    case 7:
      Put64(out, volume.total_units);
      Put64(out, volume.free_units);
      Put64(out, volume.free_units);
      Put32(out, kSectorsPerUnit);
      Put32(out, kBytesPerSector);
      return out;
    default: return std::nullopt;
  }
}

Reply QueryInfo(Call& c, const Message& m) {
  const char* const summary = "Read share file information";
  const std::string_view b = m.Body();
  Reply failure;
  const Handle* h = Target(c, m, 41, summary, failure);
  if (!h) return failure;
  const uint8_t type = U8(b, 2), info_class = U8(b, 3);
  const std::string extra = " type=" + std::to_string(type) + " class=" + std::to_string(info_class);
  const auto info = Information(type, info_class, Describe(c, h->Path), *h, c.in);
  if (!info) return Answer(c, m, h->Path, kNotSupported, summary, extra);
  if (info->size() > U32(b, 4)) return Answer(c, m, h->Path, kBufferTooSmall, summary, extra);
  c.Event("access.interaction", summary, Evidence(m, h->Path) + extra);
  return Buffer(*info);
}

Reply SetInfo(Call& c, const Message& m) {
  const std::string_view b = m.Body();
  Reply failure;
  Handle* h = Target(c, m, 33, kChanged, failure);
  if (!h) return failure;
  if (U16(b, 8) < kHeaderSize + 32 || !Has(m.bytes, U16(b, 8), U32(b, 4))) {
    return Answer(c, m, h->Path, kInvalidParameter, kChanged);
  }
  const uint8_t type = U8(b, 2), info_class = U8(b, 3);
  const std::string_view data = std::string_view(m.bytes).substr(U16(b, 8), U32(b, 4));
  const std::string extra = " class=" + std::to_string(info_class);
  const std::string& path = h->Path;
  if (type != kInfoFile) return Answer(c, m, path, kNotSupported, kChanged, extra);
  const Reply ok = FixedReply(2);
  switch (info_class) {
    case 4: {
      // Only a no-op change is taken: every time left as it is and a plain or unchanged attribute.
      if (data.size() != 40) return Answer(c, m, path, kInvalidParameter, kChanged, extra);
      const uint32_t attributes = U32(data, 32);
      const bool no_times = U64(data, 0) == 0 && U64(data, 8) == 0 && U64(data, 16) == 0 && U64(data, 24) == 0;
      if (!no_times || (attributes != kAttrNormal && attributes != Describe(c, path).attributes)) {
        return Answer(c, m, path, kNotSupported, kChanged, extra);
      }
      c.Event("access.interaction", kChanged, Evidence(m, path) + extra);
      return ok;
    }
    case 13: {
      if (data.size() != 1 || U8(data, 0) > 1 || path.empty()) {
        return Answer(c, m, path, kInvalidParameter, kChanged, extra);
      }
      h->Delete = U8(data, 0) == 1;
      if (h->Delete) {
        c.Event("risk.disruption", "Marked a file on the simulated share for deletion", Evidence(m, path) + extra);
      } else {
        c.Event("access.interaction", kChanged, Evidence(m, path) + extra);
      }
      return ok;
    }
    case 20: {
      if (data.size() != 8 || IsDirectory(c, path)) return Answer(c, m, path, kInvalidParameter, kChanged, extra);
      const uint64_t size = U64(data, 0);
      std::string& content = c.files[path];
      const std::string sized = extra + " size=" + std::to_string(size);
      if (size > kMaxFileSize || ShareBytes(c.files) - content.size() + size > kMaxShareBytes) {
        return Answer(c, m, path, kAccessDenied, kChanged, sized);
      }
      const bool shrink = size < content.size();
      content.resize(size, '\0');
      c.Event(shrink ? "risk.disruption" : "access.interaction", shrink ? kTruncated : kChanged,
              Evidence(m, path) + sized);
      return ok;
    }
    default: return Answer(c, m, path, kNotSupported, kChanged, extra);
  }
}

struct Operation {
  uint16_t command;
  Reply (*run)(Call& c, const Message& m);
};

constexpr Operation kOperations[] = {
    {kCreate, Create},       {kClose, Close},     {kFlush, Flush},
    {kRead, Read},           {kWrite, Write},     {kQueryDirectory, QueryDirectory},
    {kQueryInfo, QueryInfo}, {kSetInfo, SetInfo},
};

}  // namespace

bool CreateName(const Message& m, std::string& name) {
  const std::string_view b = m.Body();
  if (b.size() < 56 || U16(b, 0) != 57) return false;
  const uint16_t at = U16(b, 44), len = U16(b, 46);
  std::string raw;
  if (at < kHeaderSize + 56 || !Has(m.bytes, at, len) || !FromUTF16(std::string_view(m.bytes).substr(at, len), raw)) {
    return false;
  }
  std::string_view trimmed = raw;
  while (!trimmed.empty() && trimmed.front() == '\\') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '\\') trimmed.remove_suffix(1);
  name = sdk::ToLower(trimmed);
  return true;
}

std::string CreateBody(uint32_t action, uint64_t size, uint32_t attributes, uint64_t time, std::string_view file_id) {
  std::string out;
  Put16(out, 89);
  Put8(out, 0);  // no oplock
  Put8(out, 0);
  Put32(out, action);
  Times(out, time);
  Put64(out, kAllocationSize);
  Put64(out, size);
  Put32(out, attributes);
  Put32(out, 0);
  out.append(file_id);
  Put32(out, 0);  // no create contexts
  Put32(out, 0);
  Put8(out, 0);
  return out;
}

Reply ShareService(Call& c, const Message& m) {
  for (const Operation& op : kOperations) {
    if (op.command == m.Command()) return op.run(c, m);
  }
  c.Event("access.interaction", kGeneric, "SMB2 command=" + std::to_string(m.Command()));
  Reply r;
  r.status = kNotSupported;
  return r;
}

}  // namespace smb
