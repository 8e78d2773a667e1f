// Applying a pack to one request: the strongest detection, the first matching route, and the
// response the route describes.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "httpconfig/internal.h"
#include "regexp/regexp.h"
#include "sdk/http.h"
#include "sdk/json.h"
#include "sdk/text.h"
#include "sdk/url.h"
#include "sdk/xml.h"

namespace httpconfig {
namespace {

constexpr std::string_view kInvalidPack = "HTTP rule configuration is invalid";
constexpr std::string_view kInvalidTarget = "Invalid HTTP request target";
constexpr size_t kMaxEvidence = 32768;
constexpr size_t kEvidenceCut = 32750;

// Compiled expressions by pattern; null for one that does not compile.
using RegexCache = std::map<std::string, std::unique_ptr<regexp::Regexp>, std::less<>>;

// The input expressions of the packs, each once, in the order of the packs, routes first.
std::vector<std::string> InputPatterns(const std::vector<const Pack*>& packs) {
  std::vector<std::string> out;
  auto add = [&](const Match& m) {
    if (!m.input_regex.empty() && std::find(out.begin(), out.end(), m.input_regex) == out.end()) {
      out.push_back(m.input_regex);
    }
  };
  for (const Pack* pack : packs) {
    for (const Route& r : pack->routes) add(r.match);
    for (const Detection& d : pack->detections) add(d.match);
  }
  return out;
}

// A route's response for one request.
struct Built {
  int status = 0;
  std::string response;
};

// Whether a route answers every request with the same bytes, which are then built once.
bool FixedResponse(const Response& r) {
  return !r.basic_auth && (r.builtin.empty() || r.builtin == "login" || r.builtin == "status");
}

Built BuildResponse(const Route& route, const Request& request, const Device& device);

// Input expressions matched as one set, and where each stands in the plan's list.
struct InputGroup {
  std::vector<std::string> patterns;
  std::vector<size_t> places;
};

struct InputPlan {
  const Pack* first;
  const Pack* second;
  std::vector<std::string> patterns;
  // The built-in pack's input expressions, whose set is prepared with the pack, then a pack's
  // own, so that a pack of one's own adds a small set of its own rather than a new whole one.
  std::vector<InputGroup> groups;
};

// The plan of two packs, one of which is the built-in pack defaults.
InputPlan NewPlan(const Pack* first, const Pack* second, const Pack& defaults) {
  InputPlan plan{first, second, InputPatterns({first, second}), {}};
  const std::vector<std::string> builtin = InputPatterns({&defaults});
  InputGroup shared{builtin, std::vector<size_t>(builtin.size())}, own;
  for (size_t i = 0; i < plan.patterns.size(); ++i) {
    const auto it = std::find(builtin.begin(), builtin.end(), plan.patterns[i]);
    if (it != builtin.end()) {
      shared.places[static_cast<size_t>(it - builtin.begin())] = i;
    } else {
      own.patterns.push_back(plan.patterns[i]);
      own.places.push_back(i);
    }
  }
  if (!builtin.empty()) plan.groups.push_back(std::move(shared));
  if (!own.patterns.empty()) plan.groups.push_back(std::move(own));
  return plan;
}

// The device behind a fixed response, which never asks it anything.
class NoDevice : public Device {
 public:
  bool AcceptsBasicCredentials(std::string_view) const override { return false; }
  std::string OnvifAnswer(std::string_view) const override { return {}; }
  std::string PersonaValue(std::string_view, std::string_view fallback) const override { return std::string(fallback); }
  std::string DeviceSerial() const override { return {}; }
};

// What an engine keeps of the packs it applies, from one request to the next: a worker plays
// one decoy, so it parses its pack once, compiles each expression the first time a request needs
// it, and compiles the input expressions of its packs as one set once. Like an engine's every
// call, applying packs happens on one thread at a time; a caller that applies many packs (a
// test) starts over after a few.
class PreparedPacks {
 public:
  // Called before the packs of one request or preparation are looked up, so that nothing
  // handed out for it is dropped while it is used.
  void BeginRequest() {
    if (packs_.size() < kKeep) return;
    packs_.clear();
    plans_.clear();
    fixed_.clear();
    expressions_.clear();
    sets_.clear();
  }

  const sdk::expected<Pack, std::string>& Get(std::string_view text) {
    for (const Entry& e : packs_) {
      if (sdk::EqualText(e.text, text)) return e.pack;
    }
    Entry& e = packs_.emplace_back();
    // The built-in pack is known by its address, with no copy to compare byte by byte.
    if (text.data() == DefaultPackText().data()) {
      e.text = text;
    } else {
      e.copy = text;
      e.text = e.copy;
    }
    e.pack = ParsePack(text, false);
    return e.pack;
  }

  // The compiled expression, null when it does not compile; compiled at its first use.
  regexp::Regexp* Expression(const std::string& pattern) {
    auto it = expressions_.find(pattern);
    if (it == expressions_.end()) {
      auto re = regexp::Regexp::Compile(pattern);
      it = expressions_.emplace(pattern, re ? std::make_unique<regexp::Regexp>(std::move(*re)) : nullptr).first;
    }
    return it->second.get();
  }

  // The input expressions of the packs a request is matched against (routes of the first),
  // worked out once for each pair of packs.
  InputPlan& Plan(const Pack* first, const Pack* second, const Pack& defaults) {
    for (InputPlan& plan : plans_) {
      if (plan.first == first && plan.second == second) return plan;
    }
    return plans_.emplace_back(NewPlan(first, second, defaults));
  }

  // The response of a route whose response is fixed, built at its first use.
  const Built& Fixed(const Route& route) {
    auto it = fixed_.find(&route);
    if (it == fixed_.end()) it = fixed_.emplace(&route, BuildResponse(route, Request{}, NoDevice())).first;
    return it->second;
  }

  // The set of the input expressions, null when they do not compile as one.
  regexp::Set* InputSet(const std::vector<std::string>& patterns) {
    for (const auto& [known, set] : sets_) {
      if (known == patterns) return set.get();
    }
    auto set = regexp::Set::Compile(patterns);
    return sets_.emplace_back(patterns, set ? std::make_unique<regexp::Set>(std::move(*set)) : nullptr).second.get();
  }

 private:
  static constexpr size_t kKeep = 4;
  // A deque, so that a pack handed out stays in place while another is added.
  struct Entry {
    std::string copy;
    std::string_view text;  // copy, or the built-in pack's own text
    sdk::expected<Pack, std::string> pack;
  };
  std::deque<Entry> packs_;
  std::deque<InputPlan> plans_;
  std::unordered_map<const Route*, Built> fixed_;  // by route, in packs_ or one of the fixed routes
  RegexCache expressions_;
  std::vector<std::pair<std::vector<std::string>, std::unique_ptr<regexp::Set>>> sets_;  // null: does not compile
};

PreparedPacks& Prepared() {
  static PreparedPacks packs;
  return packs;
}

// The request as the matches see it, with what they need worked out once.
class View {
 public:
  View(const Request& request, const Target& target, PreparedPacks& prepared, const Pack* first, const Pack* second,
       const Pack& defaults)
      : request_(request), target_(target), prepared_(prepared), plan_(prepared.Plan(first, second, defaults)) {}

  bool Holds(const Match& m) {
    if (!m.methods.empty() && std::find(m.methods.begin(), m.methods.end(), request_.method) == m.methods.end()) {
      return false;
    }
    if (!m.paths.empty() && std::find(m.paths.begin(), m.paths.end(), target_.path) == m.paths.end()) return false;
    if (!m.path_regex.empty() && !Matches(m.path_regex, target_.path)) return false;
    for (const auto& [name, pattern] : m.headers) {
      const auto it = request_.headers.find(name);
      if (it == request_.headers.end() || !Matches(pattern, it->second)) return false;
    }
    for (const auto& [key, pattern] : m.query) {
      bool any = false;
      for (const auto& [k, v] : target_.query) {
        if (k == key && Matches(pattern, v)) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    }
    if (!m.body_regex.empty() && !Matches(m.body_regex, request_.body)) return false;
    if (!m.input_regex.empty() && !MatchesInput(m.input_regex)) return false;
    return true;
  }

  // Whether an expression the request needed failed to compile, which makes the pack invalid.
  bool Invalid() const { return invalid_; }

 private:
  bool Matches(const std::string& pattern, std::string_view text) {
    regexp::Regexp* re = prepared_.Expression(pattern);
    if (!re) {
      invalid_ = true;
      return false;
    }
    return re->Match(text);
  }

  // Whether the expression matches the input text or one of its percent-decoded forms (up to
  // two, while decoding changes the text). Every input expression of the packs is worked out at
  // the first question, in one pass over each form of the text.
  bool MatchesInput(const std::string& pattern) {
    const std::vector<std::string>& patterns = plan_.patterns;
    if (!inputs_done_) {
      inputs_done_ = true;
      std::vector<std::string> texts{InputText(request_)};
      for (int i = 0; i < 2; ++i) {
        // Decoding changes only a text with a percent sign or a plus.
        if (texts.back().find_first_of("%+") == std::string::npos) break;
        std::string decoded = sdk::PercentDecode(texts.back());
        if (decoded == texts.back()) break;
        texts.push_back(std::move(decoded));
      }
      input_matched_.assign(patterns.size(), false);
      std::vector<regexp::Set*> sets;
      for (const InputGroup& group : plan_.groups) sets.push_back(prepared_.InputSet(group.patterns));
      if (std::find(sets.begin(), sets.end(), nullptr) == sets.end()) {
        for (size_t g = 0; g < sets.size(); ++g) {
          const InputGroup& group = plan_.groups[g];
          std::vector<bool> matched(group.patterns.size(), false);
          for (const std::string& t : texts) sets[g]->Match(t, matched);
          for (size_t k = 0; k < matched.size(); ++k) input_matched_[group.places[k]] = matched[k];
        }
      } else if (regexp::Set* set = sets.size() > 1 ? prepared_.InputSet(patterns) : nullptr) {
        for (const std::string& t : texts) set->Match(t, input_matched_);
      } else {
        for (size_t i = 0; i < patterns.size(); ++i) {
          input_matched_[i] = std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
            return Matches(patterns[i], t);
          });
        }
      }
    }
    const auto it = std::find(patterns.begin(), patterns.end(), pattern);
    return it != patterns.end() && input_matched_[static_cast<size_t>(it - patterns.begin())];
  }

  const Request& request_;
  const Target& target_;
  PreparedPacks& prepared_;
  const InputPlan& plan_;
  bool inputs_done_ = false;
  std::vector<bool> input_matched_;
  bool invalid_ = false;
};

int Rank(std::string_view severity) {
  if (severity == "high") return 3;
  if (severity == "medium") return 2;
  return 1;
}

bool IsDefault(std::string_view pack_text) { return pack_text.empty() || sdk::EqualText(pack_text, DefaultPackText()); }

Event Detect(const Pack& defaults, const Pack* own, View& view, const Event& base) {
  Event current = base;
  auto consider = [&](const Detection& d) {
    if (!view.Holds(d.match)) return;
    Event e{d.policy, "request", d.summary, base.evidence + "\nDetection rule: " + d.id,
            std::string(PolicySeverity(d.policy))};
    if (Rank(e.severity) > Rank(current.severity)) current = std::move(e);
  };
  for (const Detection& d : defaults.detections) consider(d);
  if (own) {
    for (const Detection& d : own->detections) consider(d);
  }
  return current;
}

std::string CanonicalHeader(std::string_view name) {
  std::string out = sdk::ToLower(name);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == '-';
  }
  return out;
}

// A JSON string, with <, > and & escaped so that it can sit inside an HTML page.
std::string JsonString(std::string_view s) {
  std::string out;
  sdk::json::AppendString(out, s);
  return out;
}

std::string SignInPage(std::string_view device) {
  const std::string name = sdk::EscapeXML(device);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + name +
         "</title><style>body{margin:0;background:#f0f2f5;font-family:sans-serif}"
         "main{max-width:320px;margin:12vh auto;padding:24px;background:#fff;border-radius:8px;"
         "box-shadow:0 2px 10px rgba(0,0,0,.12)}h1{font-size:20px;margin:0 0 16px}"
         "input,button{display:block;width:100%;box-sizing:border-box;margin:8px 0;padding:10px;font-size:15px}"
         "button{background:#1a73e8;color:#fff;border:0;border-radius:4px}</style></head><body><main>"
         "<form method=\"post\"><h1>" +
         name +
         "</h1><input name=\"username\" placeholder=\"Username\">"
         "<input type=\"password\" name=\"password\" placeholder=\"Password\">"
         "<button type=\"submit\">Sign in</button></form></main></body></html>";
}

std::string ReolinkInfo(const Device& device) {
  return "[{\"cmd\":\"GetDevInfo\",\"code\":0,\"value\":{\"DevInfo\":{\"name\":" +
         JsonString(device.PersonaValue("cameraName", "Camera")) +
         ",\"model\":" + JsonString(device.PersonaValue("cameraModel", "RLC-510A")) +
         ",\"serial\":" + JsonString(device.DeviceSerial()) +
         ",\"firmVer\":" + JsonString(device.PersonaValue("cameraFirmware", "v3.0.0")) + "}}}]";
}

// The answers of the requests that no route takes.
Route FixedRoute(std::string id, std::string device, int status, StringMap headers, std::string body) {
  Route r;
  r.id = std::move(id);
  r.device = std::move(device);
  r.response.status = status;
  r.response.headers = std::move(headers);
  r.response.body = std::move(body);
  return r;
}
// Function statics, since packs are prepared by static constructors of other files.
const Route& ServerOptions() {
  static const Route route = FixedRoute("server-options", "HTTP server", 204, {{"Allow", "GET, HEAD, POST, OPTIONS"}}, "");
  return route;
}
const Route& Unmatched() {
  static const Route route = FixedRoute("unmatched", "Network device", 404, {}, "Not found");
  return route;
}

// The response bytes of a route for one request, and their status.
Built BuildResponse(const Route& route, const Request& request, const Device& device) {
  const Response& r = route.response;
  int status = r.status == 0 ? 200 : r.status;
  std::string body = r.body;
  std::string_view content_type = "text/plain; charset=utf-8";
  if (r.builtin == "login") {
    body = SignInPage(route.device);
    content_type = "text/html; charset=utf-8";
  } else if (r.builtin == "onvif") {
    body = device.OnvifAnswer(request.body);
    content_type = "application/soap+xml";
  } else if (r.builtin == "status") {
    body = R"({"success":true,"device":"Home Router","firmware":"1.0.0","status":"online"})";
    content_type = "application/json";
  } else if (r.builtin == "reolink") {
    body = ReolinkInfo(device);
    content_type = "application/json";
  }

  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : r.headers) headers[CanonicalHeader(name)] = value;
  if (r.basic_auth) {
    const auto auth = request.headers.find("authorization");
    if (auth == request.headers.end() || !device.AcceptsBasicCredentials(auth->second)) {
      status = 401;
      body = "Authentication required";
      content_type = "text/plain; charset=utf-8";
      headers["Www-Authenticate"] = "Basic realm=" + sdk::Quote(route.device) + ", charset=\"UTF-8\"";
    }
  }
  headers.try_emplace("Content-Type", content_type);
  headers["X-Content-Type-Options"] = "nosniff";
  headers["Content-Security-Policy"] =
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  headers["Connection"] = "close";
  headers["Content-Length"] = std::to_string(body.size());

  Built out;
  out.status = status;
  out.response = sdk::Cat({"HTTP/1.1 ", std::to_string(status), " ", sdk::ReasonPhrase(status), "\r\n"});
  for (const auto& [name, value] : headers) out.response.append(name).append(": ").append(value).append("\r\n");
  out.response.append("\r\n").append(body);
  return out;
}

}  // namespace

sdk::expected<Target, std::string> ParseTarget(std::string_view target) {
  Target out;
  if (!sdk::ParseRequestTarget(target, out)) return sdk::unexpected(std::string(kInvalidTarget));
  return out;
}

std::string InputText(const Request& request) {
  size_t size = request.target.size() + 1 + request.body.size();
  for (const auto& [name, value] : request.headers) size += 3 + name.size() + value.size();
  std::string text;
  text.reserve(size);
  text.append(request.target).append("\n").append(request.body);
  for (const auto& [name, value] : request.headers) text.append("\n").append(name).append(": ").append(value);
  return text;
}

void Prepare(std::string_view pack_text) {
  PreparedPacks& prepared = Prepared();
  prepared.BeginRequest();
  const bool is_default = IsDefault(pack_text);
  const auto& pack = prepared.Get(is_default ? DefaultPackText() : pack_text);
  const auto& defaults = prepared.Get(DefaultPackText());
  if (!pack || !defaults) return;
  // The packs in the order Apply looks at them, so that it finds the same input plan.
  const std::vector<const Pack*> packs{&*pack, &*defaults};
  for (const Pack* p : packs) {
    auto build = [&](const std::string& pattern) {
      if (regexp::Regexp* re = prepared.Expression(pattern)) re->BuildStates();
    };
    auto compile = [&](const Match& m) {
      if (!m.path_regex.empty()) build(m.path_regex);
      for (const auto& [name, pattern] : m.headers) build(pattern);
      for (const auto& [key, pattern] : m.query) build(pattern);
      if (!m.body_regex.empty()) build(m.body_regex);
    };
    for (const Route& r : p->routes) {
      compile(r.match);
      if (FixedResponse(r.response)) prepared.Fixed(r);
    }
    for (const Detection& d : p->detections) compile(d.match);
  }
  prepared.Fixed(Unmatched());
  prepared.Fixed(ServerOptions());
  const InputPlan& plan = prepared.Plan(&*pack, &*defaults, *defaults);
  for (const InputGroup& group : plan.groups) {
    if (!prepared.InputSet(group.patterns)) {
      for (const std::string& pattern : group.patterns) prepared.Expression(pattern);
    }
  }
  // The automaton of the input set is too large to build whole ahead (the other expressions'
  // are built above): matching builds its states as texts need them, and requests of the usual
  // shapes (a browser's and a tool's visit, a form and a JSON sign-in) build the common ones now.
  const Request samples[] = {
      {"GET", "/", {{"accept", "*/*"}, {"host", "192.0.2.10"}, {"user-agent", "Mozilla/5.0"}}, ""},
      {"GET",
       "/index.html",
       {{"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"accept-encoding", "gzip, deflate"},
        {"connection", "keep-alive"},
        {"host", "192.0.2.10:8080"},
        {"user-agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"}},
       ""},
      {"POST",
       "/login.cgi",
       {{"content-length", "29"}, {"content-type", "application/x-www-form-urlencoded"}, {"host", "192.0.2.10"},
        {"user-agent", "curl/8.5.0"}},
       "username=admin&password=admin"},
      {"POST",
       "/api/login",
       {{"content-length", "75"}, {"content-type", "application/json"}, {"host", "192.0.2.10"}},
       R"({"id":1,"method":"login","params":{"username":"admin","password":"password"}})"},
  };
  for (const Request& sample : samples) {
    auto target = ParseTarget(sample.target);
    if (!target) continue;
    View view(sample, *target, prepared, &*pack, &*defaults, *defaults);
    for (const Pack* p : packs) {
      for (const Route& r : p->routes) view.Holds(r.match);
      for (const Detection& d : p->detections) view.Holds(d.match);
    }
  }
}

sdk::expected<Event, std::string> RaiseDetections(std::string_view pack_text, const Request& request,
                                                  const Event& base) {
  PreparedPacks& prepared = Prepared();
  prepared.BeginRequest();
  const auto& defaults = prepared.Get(DefaultPackText());
  if (!defaults) return sdk::unexpected(std::string(kInvalidPack));
  const Pack* own_pack = nullptr;
  if (!IsDefault(pack_text)) {
    const auto& own = prepared.Get(pack_text);
    if (!own) return sdk::unexpected(std::string(kInvalidPack));
    own_pack = &*own;
  }
  auto target = ParseTarget(request.target);
  if (!target) return sdk::unexpected(std::move(target).error());
  View view(request, *target, prepared, &*defaults, own_pack ? own_pack : &*defaults, *defaults);
  Event event = Detect(*defaults, own_pack, view, base);
  if (view.Invalid()) return sdk::unexpected(std::string(kInvalidPack));
  return event;
}

sdk::expected<Answer, std::string> Apply(std::string_view pack_text, const Request& request, const Event& base,
                                         const Device& device) {
  const bool is_default = IsDefault(pack_text);
  PreparedPacks& prepared = Prepared();
  prepared.BeginRequest();
  const auto& pack = prepared.Get(is_default ? DefaultPackText() : pack_text);
  if (!pack) return sdk::unexpected(std::string(kInvalidPack));
  const Pack* defaults = &*pack;
  if (!is_default) {
    const auto& parsed = prepared.Get(DefaultPackText());
    if (!parsed) return sdk::unexpected(std::string(kInvalidPack));
    defaults = &*parsed;
  }
  auto target = ParseTarget(request.target);
  if (!target) return sdk::unexpected(std::move(target).error());
  View view(request, *target, prepared, &*pack, defaults, *defaults);
  Event event = is_default ? Detect(*pack, nullptr, view, base) : Detect(*defaults, &*pack, view, base);

  const Route* route = &Unmatched();
  if (request.method == "OPTIONS" && request.target == "*") {
    route = &ServerOptions();
  } else {
    const auto it = std::find_if(pack->routes.begin(), pack->routes.end(), [&](const Route& r) { return view.Holds(r.match); });
    if (it != pack->routes.end()) route = &*it;
  }
  if (view.Invalid()) return sdk::unexpected(std::string(kInvalidPack));
  Answer answer;
  int status;
  if (FixedResponse(route->response)) {
    const Built& built = prepared.Fixed(*route);
    answer.response = built.response;
    status = built.status;
  } else {
    Built built = BuildResponse(*route, request, device);
    answer.response = std::move(built.response);
    status = built.status;
  }
  const std::string_view reason = sdk::ReasonPhrase(status);

  event.evidence = sdk::Cat({"HTTP route: ", route->id, "\nEmulated device: ", route->device, "\nResponse: HTTP ",
                             std::to_string(status), " ", reason, "\n", event.evidence});
  if (event.evidence.size() > kMaxEvidence) event.evidence = event.evidence.substr(0, kEvidenceCut) + " [truncated]";
  if (event.detection == "service.probe") {
    if (route == &ServerOptions()) {
      event.summary = "Requested the web server's supported methods";
    } else if (status == 404) {
      event.summary = "Requested a web path that returned 404 Not Found";
    } else {
      event.summary = sdk::Cat({"Requested the ", route->device, " web interface"});
    }
  }
  answer.event = std::move(event);
  return answer;
}

}  // namespace httpconfig
