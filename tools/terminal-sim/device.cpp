// The simulated terminal's request entry, its state and its injected faults.
#include <chrono>

#include "security/codec.h"
#include "security/primitives.h"
#include "tools/terminal-sim/impl.h"

namespace kova::tools::terminalsim {

namespace {

// Holds a simulated terminal's state and answers the calls made to it. Handle offers a request to
// Stream first; otherwise it records the request, lets the fault rules answer, serves heartbeat
// and activation, and demands the API key before passing /v1/ paths to API. A fault rule acts in
// two steps: the connection asks Hold how long to wait, and Handle then spends one use of the rule
// in Refused. One mutex guards the state; public methods lock it and the Impl methods here rely on
// it being held, while the counters are used without it.
constexpr std::size_t kMaxKeptRequests = 10000;
// Limits the copy kept for Requests, not what a call may send.
constexpr std::size_t kMaxKeptBody = 64 * 1024;

// These entries also fix what SetConfig accepts later: a key missing here cannot be set, and the
// kind of each value here decides the kind a new value may have.
json::object DefaultConfig(const Identity& id) {
  return {{"language", "en"},
          {"time", FormatRFC3339(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count())},
          {"timezone", "UTC"},
          {"automaticDateTime", true},
          {"ntp", "pool.ntp.org"},
          {"dateformat", 0},
          {"displayBrightness", 80},
          {"soundVolume", 50},
          {"fakeEyeDetection", true},
          {"lensDetection", false},
          {"sendCardID", false},
          {"dhcp", true},
          {"ipAddress", id.host},
          {"subnetMask", "255.255.255.0"},
          {"defaultGateway", ""},
          {"dns1", ""},
          {"dns2", ""},
          {"softwareVersion", id.softwareVersion},
          {"kernelVersion", id.kernelVersion},
          {"macAddress", id.macAddress},
          {"hardwareVersion", id.hardwareVersion},
          {"androidVersion", id.androidVersion},
          {"deviceWiegandSetting",
           {{"enableWiegandIn", false},
            {"wiegandInFormatIDs", json::array()},
            {"wiegandInIgnoreFacilityCode", false},
            {"enableWiegandOut", false},
            {"wiegandOutPulseWidthInterval", ""}}}};
}

bool IsMultipart(const Request& r) {
  auto it = r.headers.find("content-type");
  // Lower-casing makes the test ignore case, and a match at position 0 allows for parameters:
  // "Multipart/Form-Data; boundary=x" counts.
  return it != r.headers.end() && Lower(it->second).rfind("multipart/", 0) == 0;
}

// The size comes from the caller because the kept body can be shorter: 70000 bytes are stored as
// the first 65536 with "bodySize" 70000, and a multipart body is stored as empty text.
json::object Recorded(const Request& r, std::uint64_t bodySize) {
  json::object headers;
  for (const auto& [name, value] : r.headers) headers[name] = value;
  json::object entry{
      {"method", r.method}, {"target", r.target}, {"headers", std::move(headers)}, {"bodySize", bodySize}};
  entry["body"] = IsMultipart(r) ? std::string() : r.body.substr(0, kMaxKeptBody);
  return entry;
}

const char* OfflineName(Offline mode) {
  switch (mode) {
    case Offline::Refuse: return "refuse";
    case Offline::Hang: return "hang";
    case Offline::None: break;
  }
  return "none";
}

// Reads one fault rule and stops at the first bad field. Null counts as absent for the optional
// fields other than "method", so the rules FaultsText writes can be read back.
errors::Result<Rule> ParseRule(const json::value& v) {
  if (!v.is_object()) return errors::New("a rule is not an object");
  const auto& o = v.as_object();
  Rule rule;
  auto path = o.if_contains("path");
  if (!path || !path->is_string() || path->as_string().empty()) return errors::New("a rule needs a \"path\" pattern");
  rule.path = path->as_string();
  if (auto m = o.if_contains("method")) {
    if (!m->is_string()) return errors::New("\"method\" of a rule is not a text");
    rule.method = m->as_string();
  }
  if (auto c = o.if_contains("contains"); c && !c->is_null()) {
    if (!c->is_string()) return errors::New("\"contains\" of a rule is not a text");
    rule.contains = c->as_string();
  }
  bool answers = false;
  if (auto b = o.if_contains("body"); b && !b->is_null()) {
    if (!b->is_string()) return errors::New("\"body\" of a rule is not a text");
    rule.body = std::string(b->as_string());
    // Set before "status" is read, so that an explicit status wins: a body alone answers 200, a
    // body with status 503 answers 503.
    rule.status = 200;
    answers = true;
  }
  if (auto s = o.if_contains("status"); s && !s->is_null()) {
    if (!s->is_int64() || s->as_int64() < 100 || s->as_int64() > 599)
      return errors::New("\"status\" is not an HTTP status");
    rule.status = static_cast<int>(s->as_int64());
    answers = true;
  }
  if (auto r = o.if_contains("result"); r && !r->is_null()) {
    if (!r->is_int64()) return errors::New("\"result\" of a rule is not an integer");
    rule.result = r->as_int64();
    answers = true;
  }
  if (auto ms = o.if_contains("delayMs"); ms && !ms->is_null()) {
    if (!ms->is_int64() || ms->as_int64() < 0 || ms->as_int64() > 600000) {
      return errors::New("\"delayMs\" of a rule is a number of milliseconds from 0 to 600000");
    }
    rule.delayMs = static_cast<int>(ms->as_int64());
  }
  if (auto t = o.if_contains("times"); t && !t->is_null()) {
    // Refused counts down and removes the rule on reaching 0; a start value of 0 would step past
    // that to -1 and the rule would stay.
    if (!t->is_int64() || t->as_int64() < 1) return errors::New("\"times\" of a rule is a count from 1");
    rule.times = t->as_int64();
  }
  // A rule with neither an answer nor a hold refuses with 500, as it always has.
  rule.answers = answers || rule.delayMs == 0;
  return rule;
}

}  // namespace

// One counter serves all prefixes, so "a5" is followed by "b6" and the number alone is already
// distinct.
std::string Device::Impl::NewID(std::string_view prefix) { return std::string(prefix) + std::to_string(++nextID); }

// Forgets the pairing, the subscriptions and any half-finished activation, but keeps users,
// configuration, transactions and the device ID.
void Device::Impl::Deactivate() {
  activated = false;
  apiKey.clear();
  caPEM.clear();
  subscriptions = {};
  healthURL.clear();
  phaseRandom.clear();
  phaseTwoDone = false;
}

errors::Result<std::shared_ptr<Device>> Device::New(Identity identity, std::string kdfSecret) {
  if (identity.serialNumber.empty()) return errors::New("a terminal needs a serial number");
  // Done while the serial number is still in place, since identity is moved into Impl further
  // down.
  auto keys = Pairing::New(identity.serialNumber, std::move(kdfSecret));
  if (!keys) return keys.err();
  if (identity.deviceName.empty()) identity.deviceName = "Quarvel-" + identity.serialNumber;
  auto impl = std::make_unique<Impl>(std::move(identity), std::move(*keys));
  // Reads impl->identity because the parameter has been moved from by now.
  impl->config = DefaultConfig(impl->identity);
  impl->policy = {{"wiegandFormats", json::array()}, {"wiegandOut", json::object()}};
  return std::shared_ptr<Device>(new Device(std::move(impl)));
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can delete only a complete type, and impl.h makes Impl complete
// in this unit.
Device::~Device() = default;

// Returns a copy, so the caller can go on reading it after the lock is released, even while
// SetPort changes the port.
Identity Device::identity() const {
  std::lock_guard lock(impl_->mu);
  return impl_->identity;
}

void Device::SetPort(int port) {
  std::lock_guard lock(impl_->mu);
  impl_->identity.port = port;
}

// Hands out a reference without locking, because connections raise these counters concurrently on
// their own.
Counters& Device::counters() { return impl_->counters; }

// A hanging connection asks for this again every 100 ms, so lifting the fault releases connections
// that are already waiting.
Transport Device::transport() const {
  std::lock_guard lock(impl_->mu);
  return impl_->transport;
}

// Empty until the terminal is activated, and PeerTrusted lets any peer pass for an empty CA; that
// is how a server can connect to activate it.
std::string Device::TrustedCA() const {
  std::lock_guard lock(impl_->mu);
  return impl_->activated ? impl_->caPEM : std::string();
}

void Device::Impl::Record(const Request& request, std::uint64_t bodySize) {
  // Drops the oldest entry once the list is full, so request 10001 pushes out the first.
  if (requests.size() >= kMaxKeptRequests) requests.erase(requests.begin());
  requests.push_back(Recorded(request, bodySize));
}

namespace {

// Empty "method" and "contains" match everything. The pattern sees the path without its query,
// while "contains" is looked for in the whole target and in the body.
bool Matches(const Rule& rule, const Request& request, std::string_view path) {
  if (!rule.method.empty() && rule.method != request.method) return false;
  if (!GlobMatch(rule.path, path)) return false;
  return rule.contains.empty() || request.target.find(rule.contains) != std::string::npos ||
         request.body.find(rule.contains) != std::string::npos;
}

}  // namespace

// The first matching rule decides alone; rules after it are not consulted, even when it only
// delays. No value means that the request goes on to its normal handling.
std::optional<Response> Device::Impl::Refused(const Request& request, std::string_view path) {
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (!Matches(*it, request, path)) continue;
    // A copy, because erase below destroys the rule while its answer is still needed.
    const Rule rule = *it;
    // With "times" 2 the first match leaves 1; the second reaches 0 and removes the rule, yet
    // still gets its answer from the copy. A rule without "times" stays until it is replaced.
    if (it->times && --*it->times == 0) rules.erase(it);
    // Comes after the countdown, so a rule that only delays uses up its "times" as well.
    if (!rule.answers) return std::nullopt;
    if (rule.body) return Response{rule.status, *rule.body};
    // A fixed body goes first, then a result code, and the plain status is used only when neither
    // is set.
    return rule.result ? ResultAnswer(*rule.result, "refused by test") : Fail(rule.status, "refused by test");
  }
  return std::nullopt;
}

// Picks the rule as Refused does, first match first, but spends nothing. A matching rule without a
// delay ends the search with 0, so a later rule's delay is not applied in its place.
int Device::Impl::Hold(const Request& request, std::string_view path) const {
  for (const auto& rule : rules) {
    if (Matches(rule, request, path)) return rule.delayMs;
  }
  return 0;
}

std::chrono::milliseconds Device::Hold(const Request& request) const {
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  std::lock_guard lock(impl_->mu);
  return std::chrono::milliseconds(impl_->Hold(request, path));
}

// 401 means that no key was sent, 403 that the key is wrong or the terminal is not activated. The
// comparison takes the same time wherever two keys differ.
std::optional<Response> Device::Impl::Unauthorized(const Request& request) const {
  auto key = request.headers.find("x-api-key");
  if (key == request.headers.end() || key->second.empty()) return Fail(401, "missing x-api-key");
  if (!activated || !security::ConstantTimeEqual(security::ToBytes(key->second), security::ToBytes(apiKey))) {
    return Fail(403, "invalid x-api-key");
  }
  return std::nullopt;
}

Response Device::Handle(const Request& request) {
  // A streamed call that arrives with its body already whole goes through the same sink as one
  // read piece by piece. None of the counting, locking and recording below runs for it.
  if (auto sink = Stream(request)) {
    sink->Write(request.body);
    return sink->Finish();
  }
  auto& d = *impl_;
  ++d.counters.requests;
  std::lock_guard lock(d.mu);
  // Recorded ahead of the rules and the key check, so calls that get refused show up in Requests
  // too.
  d.Record(request, request.body.size());

  auto q = request.target.find('?');
  std::string_view path = std::string_view(request.target).substr(0, q);
  // "/v1/users?id=3" splits into "/v1/users" and "id=3"; without a question mark the query is
  // empty and the path is the whole target.
  std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(request.target).substr(q + 1);

  // Placed before all routes so that a rule can make even the heartbeat or an activation step
  // fail.
  if (auto refused = d.Refused(request, path)) return *refused;
  if (path == "/heartbeat" && request.method == "GET") return JSONAnswer(json::object{{"status", "ok"}});
  // These paths come before the key check, which answers 403 for as long as the terminal is not
  // activated.
  if (path == "/auth-device" || path == "/activate-phase-one" || path == "/activate-phase-two" || path == "/activate") {
    if (request.method != "POST") return Fail(405, "method not allowed");
    return d.Activation(request, path);
  }
  if (path.rfind("/v1/", 0) != 0) return Fail(404, "not found");
  if (auto refused = d.Unauthorized(request)) return *refused;
  auto answer = d.API(request, path, query);
  return answer ? *answer : Fail(404, "not found");
}

std::string Device::State() const {
  const auto& d = *impl_;
  std::lock_guard lock(d.mu);
  const auto& id = d.identity;
  // Loaded one by one while connections may still raise them, so the numbers need not belong to a
  // single moment.
  json::object counters{
      {"connections", d.counters.connections.load()}, {"handshakes", d.counters.handshakes.load()},
      {"arrived", d.counters.arrived.load()},         {"requests", d.counters.requests.load()},
      {"refused", d.counters.refused.load()},         {"rejectedPeers", d.counters.rejectedPeers.load()}};
  json::object state{{"serialNumber", id.serialNumber},
                     {"deviceName", id.deviceName},
                     {"deviceType", id.deviceType},
                     {"softwareVersion", id.softwareVersion},
                     {"address", id.host + ":" + std::to_string(id.port)},
                     {"activated", d.activated},
                     {"apiKey", d.apiKey},
                     {"trustedCA", d.caPEM},
                     {"deviceID", d.deviceID},
                     {"users", d.users.All()},
                     {"config", d.config},
                     {"policy", d.policy},
                     {"subscriptions", d.subscriptions},
                     {"healthURL", d.healthURL},
                     {"firmware", d.firmware},
                     {"reboots", d.reboots},
                     {"locates", d.locates},
                     {"captures", d.captures},
                     {"captureReplies", d.captureReplies},
                     {"transactions", d.transactions},
                     {"counters", std::move(counters)}};
  return json::serialize(state);
}

std::string Device::Requests() const {
  std::lock_guard lock(impl_->mu);
  return json::serialize(impl_->requests);
}

void Device::ResetRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

namespace {

std::string FaultsText(const Transport& transport, const std::vector<Rule>& list) {
  json::array rules;
  for (const auto& r : list) {
    json::object o{{"method", r.method}, {"path", r.path}, {"contains", r.contains}};
    // Null for a rule that only delays. Writing its status number would make ParseRule take it for
    // an answering rule when the text is put back.
    o["status"] = r.answers ? json::value(r.status) : json::value(nullptr);
    o["result"] = r.result ? json::value(*r.result) : json::value(nullptr);
    o["body"] = r.body ? json::value(*r.body) : json::value(nullptr);
    o["delayMs"] = r.delayMs;
    // Shows the uses still left, not the number first given.
    o["times"] = r.times ? json::value(*r.times) : json::value(nullptr);
    rules.push_back(std::move(o));
  }
  return json::serialize(json::object{
      {"offline", OfflineName(transport.offline)}, {"delayMs", transport.delayMs}, {"rules", std::move(rules)}});
}

}  // namespace

std::string Device::Faults() const {
  std::lock_guard lock(impl_->mu);
  return FaultsText(impl_->transport, impl_->rules);
}

// Puts the terminal straight into the activated state without the activation calls. The key must
// not be empty, though the CA may be; a missing or non-text "deviceID" keeps the earlier one.
errors::error Device::Pair(std::string_view text) {
  auto body = ParseObject(text);
  if (!body) return body.err();
  auto key = body->if_contains("apiKey");
  auto ca = body->if_contains("ca");
  if (!key || !key->is_string() || key->as_string().empty() || !ca || !ca->is_string()) {
    return errors::New("a pairing needs \"apiKey\" and \"ca\"");
  }
  std::lock_guard lock(impl_->mu);
  // Clears what the previous pairing left behind. It has to run before the assignments, since it
  // empties the key and the CA.
  impl_->Deactivate();
  impl_->activated = true;
  impl_->apiKey = std::string(key->as_string());
  impl_->caPEM = std::string(ca->as_string());
  if (auto id = body->if_contains("deviceID"); id && id->is_string()) impl_->deviceID = std::string(id->as_string());
  return nullptr;
}

errors::error Device::SetFaults(std::string_view text) { return ReplaceFaults(text).err(); }

// Replaces transport faults and rules together and returns the earlier ones as text. Missing keys
// fall back to defaults, so "{}" clears everything, and an error at any point leaves the current
// faults alone.
errors::Result<std::string> Device::ReplaceFaults(std::string_view text) {
  auto body = ParseObject(text.empty() ? "{}" : text);
  if (!body) return body.err();
  Transport transport;
  if (auto o = body->if_contains("offline")) {
    // A value that is not text becomes "?", which matches no mode and so ends in the error below.
    auto mode = o->is_string() ? std::string(o->as_string()) : std::string("?");
    if (mode == "refuse") {
      transport.offline = Offline::Refuse;
    } else if (mode == "hang") {
      transport.offline = Offline::Hang;
    } else if (mode != "none") {
      return errors::New("\"offline\" is one of \"none\", \"refuse\" and \"hang\"");
    }
  }
  if (auto ms = body->if_contains("delayMs")) {
    if (!ms->is_int64() || ms->as_int64() < 0 || ms->as_int64() > 600000) {
      return errors::New("\"delayMs\" is a number of milliseconds from 0 to 600000");
    }
    transport.delayMs = static_cast<int>(ms->as_int64());
  }
  std::vector<Rule> rules;
  if (auto list = body->if_contains("rules"); list && !list->is_null()) {
    if (!list->is_array()) return errors::New("\"rules\" is not a list");
    for (const auto& v : list->as_array()) {
      auto rule = ParseRule(v);
      if (!rule) return rule.err();
      rules.push_back(std::move(*rule));
    }
  }
  std::lock_guard lock(impl_->mu);
  // Written under the same lock as the swap, so no request can spend a use between the copy
  // returned and the replacement.
  auto replaced = FaultsText(impl_->transport, impl_->rules);
  impl_->transport = transport;
  impl_->rules = std::move(rules);
  return replaced;
}

errors::error Device::AddTransactions(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 1024;  // tests hand it a terminal's deeply nested mistakes
  auto value = json::parse(text, ec, {}, options);
  if (ec || !value.is_array()) return errors::New("transactions are a JSON list of objects");
  // All entries are checked before the first is stored, so a bad list adds nothing.
  for (const auto& entry : value.as_array()) {
    if (!entry.is_object()) return errors::New("transactions are a JSON list of objects");
  }
  std::lock_guard lock(impl_->mu);
  for (auto& entry : value.as_array()) impl_->transactions.push_back(std::move(entry));
  return nullptr;
}

}  // namespace kova::tools::terminalsim
