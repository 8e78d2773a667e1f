#include "ftp/commands.h"

#include "ftp/codec.h"
#include "sdk/event.h"
#include "sdk/path.h"
#include "sdk/protocol.h"
#include "sdk/text.h"

namespace ftp {

void Session::Reply(std::string_view text) { sdk::AppendLine(out.data, text); }

void Session::Record(std::string_view detection, std::string_view summary, std::string evidence) {
  out.events.push_back(sdk::NewEvent(detection, "ftp", summary, evidence));
}

void Session::Passive(std::string_view action, std::string data) {
  out.passive = sdk::PassiveRequest{std::string(action), sdk::Bytes(std::move(data))};
}

std::string Session::Target(std::string_view arg) const { return sdk::ResolvePath(st.CWD, arg); }

namespace {

void User(Session& s, std::string_view arg) {
  s.st.User = std::string(arg);
  s.st.Auth = false;
  s.Reply("331 Password required");
}

void Pass(Session& s, std::string_view arg) {
  if (s.st.User.empty()) return s.Reply("503 Send USER first");
  bool accepted = true;
  if (s.in.persona.Get("authentication") == "configured") {
    // Both comparisons run, so the time taken does not tell which one failed.
    const bool user_ok = sdk::ConstantTimeEqual(s.st.User, s.in.persona.Get("username"));
    const bool pass_ok = sdk::ConstantTimeEqual(arg, s.in.persona.Get("password"));
    accepted = user_ok && pass_ok;
  }
  s.st.Auth = accepted;
  s.Record("access.authentication", "Attempted to sign in to the FTP decoy",
           "username=" + sdk::Quote(s.st.User) + " password=" + sdk::Quote(arg) +
               " accepted=" + (accepted ? "true" : "false"));
  s.Reply(accepted ? "230 Login successful" : "530 Login incorrect");
}

void Feat(Session& s, std::string_view) { s.Reply(kFeatures); }
void Noop(Session& s, std::string_view) { s.Reply("200 OK"); }
void Syst(Session& s, std::string_view) { s.Reply("215 UNIX Type: L8"); }
void NoTLS(Session& s, std::string_view) { s.Reply("502 TLS upgrade unavailable"); }

void Opts(Session& s, std::string_view arg) {
  s.Reply(sdk::EqualFoldASCII(arg, "UTF8 ON") ? "200 UTF8 enabled" : "501 Unsupported option");
}

void Quit(Session& s, std::string_view) {
  s.Reply("221 Goodbye");
  s.out.close = true;
}

void Active(Session& s, std::string_view arg, std::string_view command) {
  s.Record("access.interaction", "Requested an active FTP data connection",
           "command=" + std::string(command) + " argument=" + sdk::Quote(arg) + " outbound=blocked");
  s.Reply("502 Use passive mode");
}
void Port(Session& s, std::string_view arg) { Active(s, arg, "PORT"); }
void Eprt(Session& s, std::string_view arg) { Active(s, arg, "EPRT"); }

void Cwd(Session& s, std::string_view arg) {
  if (arg.empty() || arg.find('\0') != std::string_view::npos || arg.find('\r') != std::string_view::npos) {
    return s.Reply("550 Invalid directory");
  }
  s.st.CWD = s.Target(arg);
  s.Reply("250 Directory changed");
}

void Cdup(Session& s, std::string_view) {
  s.st.CWD = sdk::ParentDir(s.st.CWD);
  s.Reply("250 Directory changed");
}

void Pwd(Session& s, std::string_view) { s.Reply("257 " + sdk::Quote(s.st.CWD) + " is current directory"); }

void Type(Session& s, std::string_view arg) { s.Reply(arg == "I" || arg == "A" ? "200 Type set" : "504 Unsupported type"); }

void Size(Session& s, std::string_view arg) {
  const auto it = s.st.Files->find(s.Target(arg));
  if (it == s.st.Files->end()) return s.Reply("550 File not found");
  s.Reply("213 " + std::to_string(it->second.size()));
}

void Listen(Session& s, bool epsv) {
  s.st.EPSV = epsv;
  s.st.Pending = "listen";
  s.Passive("listen");
}
void Pasv(Session& s, std::string_view) { Listen(s, false); }
void Epsv(Session& s, std::string_view) { Listen(s, true); }

void Download(Session& s, std::string data) {
  s.Reply("150 Opening data connection");
  s.st.Pending = "download";
  s.Passive("send", std::move(data));
}

void Requested(Session& s, std::string_view command, std::string_view path) {
  s.Record("access.interaction", "Requested files from the FTP decoy",
           "command=" + std::string(command) + " path=" + sdk::Quote(path));
}

// The listing covers the current directory whatever the argument names.
void Listing(Session& s, std::string_view arg, bool names_only) {
  Requested(s, names_only ? "NLST" : "LIST", s.Target(arg));
  std::string listing;
  for (const auto& [path, content] : *s.st.Files) {
    if (sdk::ParentDir(path) != s.st.CWD) continue;
    if (names_only) {
      listing += sdk::BaseName(path);
      listing += "\r\n";
    } else {
      listing += ListLine(sdk::BaseName(path), content.size());
    }
  }
  Download(s, std::move(listing));
}
void List(Session& s, std::string_view arg) { Listing(s, arg, false); }
void Nlst(Session& s, std::string_view arg) { Listing(s, arg, true); }

void Retr(Session& s, std::string_view arg) {
  const std::string path = s.Target(arg);
  const auto it = s.st.Files->find(path);
  if (it == s.st.Files->end()) return s.Reply("550 File not found");
  Requested(s, "RETR", path);
  Download(s, it->second);
}

void Stor(Session& s, std::string_view arg) {
  s.Reply("150 Opening data connection");
  s.st.Pending = "upload";
  s.st.Name = s.Target(arg);
  s.Passive("receive");
}

void Dele(Session& s, std::string_view arg) {
  const std::string path = s.Target(arg);
  s.st.Files->erase(path);
  s.Record("risk.disruption", "Requested deletion of a decoy file", "path=" + sdk::Quote(path));
  s.Reply("250 File removed");
}

void Rnfr(Session& s, std::string_view arg) {
  const std::string path = s.Target(arg);
  if (!s.st.Files->contains(path)) return s.Reply("550 File not found");
  s.st.Rename = path;
  s.Reply("350 Send RNTO");
}

void Rnto(Session& s, std::string_view arg) {
  if (s.st.Rename.empty()) return s.Reply("503 Send RNFR first");
  auto& files = *s.st.Files;
  const auto from = files.find(s.st.Rename);
  sdk::Bytes content = from == files.end() ? sdk::Bytes() : std::move(from->second);
  if (from != files.end()) files.erase(from);
  files[s.Target(arg)] = std::move(content);
  s.st.Rename.clear();
  s.Reply("250 Rename complete");
}

void Site(Session& s, std::string_view arg) {
  const std::string upper = sdk::ToUpper(arg);
  const bool exec = upper.starts_with("EXEC ") || upper.starts_with("SYSTEM ");
  s.Record(exec ? "risk.execution" : "access.interaction", "Attempted a server command through FTP",
           "command=" + sdk::Quote(arg) + " simulated=true");
  s.Reply("500 Unsupported SITE command");
}

constexpr Command kCommands[] = {
    {"USER", true, User}, {"PASS", true, Pass}, {"FEAT", true, Feat},   {"NOOP", true, Noop},
    {"OPTS", true, Opts}, {"SYST", true, Syst}, {"QUIT", true, Quit},   {"AUTH", true, NoTLS},
    {"PBSZ", true, NoTLS}, {"PROT", true, NoTLS}, {"PORT", true, Port}, {"EPRT", true, Eprt},
    {"CWD", false, Cwd},  {"CDUP", false, Cdup}, {"PWD", false, Pwd},   {"XPWD", false, Pwd},
    {"TYPE", false, Type}, {"SIZE", false, Size}, {"PASV", false, Pasv}, {"EPSV", false, Epsv},
    {"LIST", false, List}, {"NLST", false, Nlst}, {"RETR", false, Retr}, {"STOR", false, Stor},
    {"DELE", false, Dele}, {"RNFR", false, Rnfr}, {"RNTO", false, Rnto}, {"SITE", false, Site},
};

}  // namespace

const Command* FindCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace ftp
