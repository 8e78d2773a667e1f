#include "smtp/commands.h"

#include <vector>

#include "sdk/encoding.h"
#include "sdk/event.h"
#include "sdk/identity.h"
#include "sdk/protocol.h"
#include "sdk/sha256.h"
#include "sdk/text.h"

namespace smtp {

void Session::Reply(std::string_view text) { sdk::AppendLine(out.data, text); }

void Session::Record(std::string_view detection, std::string_view summary, std::string evidence) {
  out.events.push_back(sdk::NewEvent(detection, "smtp", summary, evidence));
}

std::string Session::ServerName() const { return sdk::IdentityValue(in, "hostname", "mail") + ".local"; }

void Session::ResetTransaction() {
  st.From.clear();
  st.Recipients.clear();
  st.Body.clear();
}

namespace {

constexpr size_t kMaxRecipients = 16;
constexpr size_t kMaxBody = 16384;
constexpr size_t kMaxAuthData = 512;

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The path in angle brackets after a "FROM:" or "TO:" keyword, brackets included; empty when
// the argument does not have that form.
std::string_view AngledPath(std::string_view arg, std::string_view keyword) {
  if (!sdk::HasPrefixFoldASCII(arg, keyword) || arg.size() <= keyword.size() || arg[keyword.size()] != '<') return {};
  const size_t close = arg.find('>', keyword.size());
  if (close == std::string_view::npos) return {};
  return arg.substr(keyword.size(), close - keyword.size() + 1);
}

void SignedIn(Session& s, std::string_view user, std::string_view password) {
  bool accepted = true;
  if (s.in.persona.Get("authentication") == "configured") {
    // Both comparisons run, so the time taken does not tell which one failed.
    const bool user_ok = sdk::ConstantTimeEqual(user, s.in.persona.Get("username"));
    const bool pass_ok = sdk::ConstantTimeEqual(password, s.in.persona.Get("password"));
    accepted = user_ok && pass_ok;
  }
  s.st.Auth = accepted;
  s.Record("access.authentication", "Attempted to sign in to the mail decoy",
           "username=" + sdk::Quote(user) + " password=" + sdk::Quote(password) +
               " accepted=" + (accepted ? "true" : "false"));
  s.Reply(accepted ? "235 2.7.0 Authentication successful" : "535 5.7.8 Authentication failed");
  s.st.Phase.clear();
  s.st.User.clear();
}

void Ehlo(Session& s, std::string_view arg) {
  if (arg.empty()) return s.Reply("501 Host name required");
  s.st.Hello = true;
  s.ResetTransaction();
  s.Reply("250-" + s.ServerName());
  s.Reply("250-SIZE 16384");
  s.Reply("250-8BITMIME");
  s.Reply("250 AUTH PLAIN LOGIN");
}

void Helo(Session& s, std::string_view arg) {
  if (arg.empty()) return s.Reply("501 Host name required");
  s.st.Hello = true;
  s.ResetTransaction();
  s.Reply("250 " + s.ServerName());
}

void Auth(Session& s, std::string_view arg) {
  if (!s.st.Hello || !s.st.From.empty()) return s.Reply("503 Invalid command sequence");
  const std::vector<std::string_view> args = Fields(arg);
  if (args.empty() || args.size() > 2) return s.Reply("501 Invalid AUTH");
  const std::string mechanism = sdk::ToUpper(args[0]);
  if (mechanism == "LOGIN") {
    s.st.Phase = "auth-user";
    if (args.size() == 2) return AuthLine(s, args[1]);
    return s.Reply("334 VXNlcm5hbWU6");
  }
  if (mechanism == "PLAIN") {
    s.st.Phase = "auth-plain";
    if (args.size() == 2) return AuthLine(s, args[1]);
    return s.Reply("334 ");
  }
  s.Reply("504 Unsupported authentication mechanism");
}

void Mail(Session& s, std::string_view arg) {
  if (!s.st.Hello) return s.Reply("503 Send EHLO first");
  if (s.in.persona.Get("authentication") == "configured" && !s.st.Auth) return s.Reply("530 Authentication required");
  const std::string_view path = AngledPath(arg, "FROM:");
  if (path.empty()) return s.Reply("501 Invalid sender");
  s.ResetTransaction();
  s.st.From = std::string(path);
  s.Reply("250 2.1.0 Sender accepted");
}

void Rcpt(Session& s, std::string_view arg) {
  if (s.st.From.empty()) return s.Reply("503 Send MAIL first");
  const std::string_view path = AngledPath(arg, "TO:");
  if (path.empty()) return s.Reply("501 Invalid recipient");
  if (s.st.Recipients.size() >= kMaxRecipients) return s.Reply("452 Too many recipients");
  s.st.Recipients.emplace_back(path);
  s.Reply("250 2.1.5 Recipient accepted");
}

void Data(Session& s, std::string_view arg) {
  if (s.st.Recipients.empty()) return s.Reply("503 Send RCPT first");
  if (!arg.empty()) return s.Reply("501 DATA takes no arguments");
  s.st.Phase = "data";
  s.Reply("354 End data with <CRLF>.<CRLF>");
}

void Rset(Session& s, std::string_view) {
  s.ResetTransaction();
  s.Reply("250 2.0.0 Reset");
}

void Noop(Session& s, std::string_view) { s.Reply("250 2.0.0 OK"); }

void Quit(Session& s, std::string_view) {
  s.Reply("221 2.0.0 Goodbye");
  s.out.close = true;
}

void Query(Session& s, std::string_view arg, std::string_view verb) {
  s.Record("access.interaction", "Queried mail accounts", "command=" + std::string(verb) + " account=" + sdk::Quote(arg));
  s.Reply("252 Cannot verify user");
}
void Vrfy(Session& s, std::string_view arg) { Query(s, arg, "VRFY"); }
void Expn(Session& s, std::string_view arg) { Query(s, arg, "EXPN"); }

void StartTLS(Session& s, std::string_view) { s.Reply("502 Use the implicit TLS listener"); }

constexpr Command kCommands[] = {
    {"EHLO", Ehlo}, {"HELO", Helo}, {"AUTH", Auth}, {"MAIL", Mail}, {"RCPT", Rcpt},
    {"DATA", Data}, {"RSET", Rset}, {"NOOP", Noop}, {"QUIT", Quit}, {"VRFY", Vrfy},
    {"EXPN", Expn}, {"STARTTLS", StartTLS},
};

}  // namespace

const Command* FindCommand(std::string_view verb) {
  for (const Command& c : kCommands) {
    if (verb == c.name) return &c;
  }
  return nullptr;
}

void AuthLine(Session& s, std::string_view line) {
  if (line == "*") {
    s.st.Phase.clear();
    s.st.User.clear();
    return s.Reply("501 Authentication cancelled");
  }
  std::string text;
  if (!sdk::Base64Decode(line, text) || text.size() > kMaxAuthData) {
    s.st.Phase.clear();
    return s.Reply("501 Invalid authentication data");
  }
  if (s.st.Phase == "auth-plain") {
    const size_t first = text.find('\0');
    const size_t second = first == std::string::npos ? first : text.find('\0', first + 1);
    if (second == std::string::npos || text.find('\0', second + 1) != std::string::npos) {
      s.st.Phase.clear();
      return s.Reply("501 Invalid PLAIN response");
    }
    const std::string_view t(text);
    return SignedIn(s, t.substr(first + 1, second - first - 1), t.substr(second + 1));
  }
  if (s.st.Phase == "auth-user") {
    s.st.User = std::move(text);
    s.st.Phase = "auth-pass";
    return s.Reply("334 UGFzc3dvcmQ6");
  }
  SignedIn(s, s.st.User, text);
}

void DataLine(Session& s, std::string_view line) {
  if (line == ".") {
    s.Record("access.interaction", "Submitted a message to the mail decoy",
             "from=" + sdk::Quote(s.st.From) + " recipients=" + sdk::QuoteList(s.st.Recipients) +
                 " bytes=" + std::to_string(s.st.Body.size()) + " sha256=" + sdk::SHA256Hex(s.st.Body) +
                 " delivered=false");
    s.Reply("250 2.0.0 Message accepted");
    s.ResetTransaction();
    s.st.Phase.clear();
    return;
  }
  if (line.starts_with(".")) line.remove_prefix(1);
  s.st.Body += line;
  s.st.Body += "\r\n";
  if (s.st.Body.size() > kMaxBody) {
    s.Reply("552 5.3.4 Message too large");
    s.out.close = true;
  }
}

}  // namespace smtp
