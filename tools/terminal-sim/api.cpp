// The terminal's "/v1/" API over the state it keeps.
#include <functional>

#include "tools/terminal-sim/impl.h"

namespace kova::tools::terminalsim {

namespace {

constexpr std::int64_t kCardExists = 11091005;

// The JSON types a field may be required to have. Only the outer type is checked: the members of
// an Object and the elements of a List pass as they are.
enum class Kind { Text, Int, Flag, Object, List };

struct Field {
  const char* key;
  Kind kind;
};

using Fields = std::vector<Field>;

// Configuration sections: GET answers the keys, PUT sets those present.
const std::vector<std::pair<std::string_view, Fields>>& Sections() {
  // Built once and kept until the program ends. Routes holds references to these field lists, so
  // they must not be rebuilt or moved.
  static const std::vector<std::pair<std::string_view, Fields>> sections = {
      {"/v1/config/display", {{"displayBrightness", Kind::Int}}},
      {"/v1/config/language", {{"language", Kind::Text}}},
      {"/v1/config/volume", {{"soundVolume", Kind::Int}}},
      {"/v1/config/fake-eye-detection", {{"fakeEyeDetection", Kind::Flag}}},
      {"/v1/config/network",
       {{"dhcp", Kind::Flag},
        {"ipAddress", Kind::Text},
        {"subnetMask", Kind::Text},
        {"defaultGateway", Kind::Text},
        {"dns1", Kind::Text},
        {"dns2", Kind::Text}}},
      {"/v1/config/date-time",
       {{"time", Kind::Text},
        {"timezone", Kind::Text},
        {"automaticDateTime", Kind::Flag},
        {"ntp", Kind::Text},
        {"dateformat", Kind::Int}}},
  };
  return sections;
}

// What PUT "/v1/config" may change.
const Fields& ConfigFields() {
  // The keys of all the sections above except "time", plus the Wiegand setting. That setting is
  // replaced as a whole here, while its own path merges single keys into it.
  static const Fields fields = {
      {"language", Kind::Text},
      {"displayBrightness", Kind::Int},
      {"soundVolume", Kind::Int},
      {"fakeEyeDetection", Kind::Flag},
      {"dhcp", Kind::Flag},
      {"ipAddress", Kind::Text},
      {"subnetMask", Kind::Text},
      {"defaultGateway", Kind::Text},
      {"dns1", Kind::Text},
      {"dns2", Kind::Text},
      {"timezone", Kind::Text},
      {"automaticDateTime", Kind::Flag},
      {"ntp", Kind::Text},
      {"dateformat", Kind::Int},
      {"deviceWiegandSetting", Kind::Object},
  };
  return fields;
}

const Fields& WiegandFields() {
  static const Fields fields = {{"enableWiegandIn", Kind::Flag},
                                {"wiegandInFormatIDs", Kind::List},
                                {"wiegandInIgnoreFacilityCode", Kind::Flag},
                                {"enableWiegandOut", Kind::Flag},
                                {"wiegandOutPulseWidthInterval", Kind::Text}};
  return fields;
}

const Fields& PolicyFields() {
  static const Fields fields = {{"wiegandFormats", Kind::List}, {"wiegandOut", Kind::Object}};
  return fields;
}

bool HasKind(const json::value& v, Kind kind) {
  switch (kind) {
    case Kind::Text: return v.is_string();
    // Whole numbers are held as signed, or as unsigned when too large for that. A number written
    // as 5.0 is held as a double and is refused.
    case Kind::Int: return v.is_int64() || v.is_uint64();
    case Kind::Flag: return v.is_bool();
    case Kind::Object: return v.is_object();
    case Kind::List: return v.is_array();
  }
  // Reached only by a value outside the enumerators.
  return false;
}

// The keys of `fields` present and not null in `body`, each checked for its type.
errors::Result<json::object> Pick(const json::object& body, const Fields& fields) {
  json::object out;
  for (const auto& f : fields) {
    auto v = body.if_contains(f.key);
    // Null is treated like an absent key, so a PUT cannot clear a setting by sending null. Keys
    // that `fields` does not list are never looked at and are dropped without an error.
    if (!v || v->is_null()) continue;
    if (!HasKind(*v, f.kind)) return errors::New(std::string("\"") + f.key + "\" has the wrong type");
    out[f.key] = *v;
  }
  return out;
}

// The answer has every listed key, with null for those not in `from`, so a client sees the same
// shape before and after a setting is first written.
json::object Project(const json::object& from, const Fields& fields) {
  json::object out;
  for (const auto& f : fields) {
    auto v = from.if_contains(f.key);
    out[f.key] = v ? *v : json::value(nullptr);
  }
  return out;
}

using Handler = std::function<Response(Device::Impl&, const Request&, std::string_view query)>;

// The views do not own their text; the paths and methods come from literals, which outlive the
// table.
struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;
};

Response Ok() { return ResultAnswer(0); }

// Applies PUT body keys to `target` after checking them all.
Response Update(json::object& target, const Request& r, const Fields& fields) {
  auto body = ParseObject(r.body);
  if (!body) return Fail(400, errors::Text(body.err()));
  // One wrong type refuses the whole request: {"dns1": "1", "dhcp": 1} changes neither key,
  // because dhcp must be a boolean.
  auto picked = Pick(*body, fields);
  if (!picked) return Fail(400, errors::Text(picked.err()));
  // Keys are merged in, and those absent from the request keep their values.
  for (auto& [k, v] : *picked) target[k] = std::move(v);
  return Ok();
}

// Serves both POST and PUT, so creating and changing a user follow the same steps. The checks all
// come before Put, and a refused request stores nothing.
Response StoreUser(Device::Impl& d, const Request& r, std::string_view) {
  auto body = ParseObject(r.body);
  if (!body) return Fail(400, errors::Text(body.err()));
  auto id = body->if_contains("userID");
  if (!id || !id->is_string() || id->as_string().empty()) return Fail(400, "\"userID\" is missing");
  if (auto cards = body->if_contains("cards"); cards && !cards->is_null() && !cards->is_array()) {
    return Fail(400, "\"cards\" is not a list");
  }
  // Copied because `id` points into the body, which is changed and then moved away below.
  std::string userID(id->as_string());
  if (d.users.CardTaken(*body, userID)) return ResultAnswer(kCardExists, "Card with this Card ID already exists");
  // This flag is not kept with the user; GetUsers adds it back as false when users are asked for
  // by id.
  body->erase("disableCallback");
  d.users.Put(userID, std::move(*body));
  return Ok();
}

// Splits at commas first and decodes each piece afterwards, so an encoded comma inside an id does
// not split it: "a%2Cb,c" holds two ids. An absent parameter gives no ids, while an empty one or a
// trailing comma gives an empty id.
std::vector<std::string> IDsOf(std::string_view query) {
  std::vector<std::string> ids;
  auto raw = QueryValue(query, "userIDs");
  if (!raw) return ids;
  std::string_view rest = *raw;
  while (true) {
    auto comma = rest.find(',');
    // Without a further comma the count is npos, so substr takes all that is left.
    ids.push_back(DecodeQueryValue(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

// Without "userIDs" all users are returned. With it the answer follows the order of the request,
// leaves out unknown ids and repeats a user whose id is repeated.
Response GetUsers(Device::Impl& d, const Request&, std::string_view query) {
  if (!QueryValue(query, "userIDs")) return JSONAnswer(d.users.All());
  json::array found;
  for (const auto& id : IDsOf(query)) {
    const json::object* stored = d.users.Find(id);
    if (!stored) continue;
    // A copy, so that the added flag does not reach the stored user.
    json::object user = *stored;
    user["disableCallback"] = false;
    found.push_back(std::move(user));
  }
  return JSONAnswer(found);
}

Response DeleteUsers(Device::Impl& d, const Request&, std::string_view query) {
  // Unlike the GET, a missing parameter is an error, so leaving it out does not mean every user.
  if (!QueryValue(query, "userIDs")) return Fail(400, "\"userIDs\" is missing");
  for (const auto& id : IDsOf(query)) d.users.Erase(id);
  return Ok();
}

// Makes the handler for one kind of subscription. The kind goes both into the id prefix and into
// the stored entry, where Unsubscribe compares it.
Handler Subscribe(std::string kind) {
  return [kind](Device::Impl& d, const Request& r, std::string_view) {
    auto body = ParseObject(r.body);
    if (!body) return Fail(400, errors::Text(body.err()));
    auto url = body->if_contains("url");
    if (!url || !url->is_string() || url->as_string().empty()) return Fail(400, "\"url\" is missing");
    auto id = d.NewID(kind + "-");
    d.subscriptions[id] = json::object{{"kind", kind}, {"url", url->as_string()}};
    return JSONAnswer(json::object{{"subscriberID", id}});
  };
}

Handler Unsubscribe(std::string kind) {
  return [kind = std::move(kind)](Device::Impl& d, const Request& r, std::string_view) {
    auto body = ParseObject(r.body);
    if (!body) return Fail(400, errors::Text(body.err()));
    auto id = body->if_contains("subscriberID");
    if (!id || !id->is_string()) return Fail(400, "\"subscriberID\" is missing");
    auto sub = d.subscriptions.if_contains(id->as_string());
    // An id from another kind is left alone: a "user" subscription sent to the config path stays.
    // The answer is the same whether or not something was removed, so repeating the call does no
    // harm. The cast and the lookup rely on entries having the shape that Subscribe writes.
    if (sub && sub->as_object().at("kind").as_string() == kind) d.subscriptions.erase(id->as_string());
    return Ok();
  };
}

// There is one health URL, and a later call replaces it. The id in the answer is new each time and
// is not entered in the subscriptions here.
Response RegisterHealth(Device::Impl& d, const Request& r, std::string_view) {
  auto body = ParseObject(r.body);
  if (!body) return Fail(400, errors::Text(body.err()));
  auto url = body->if_contains("url");
  if (!url || !url->is_string() || url->as_string().empty()) return Fail(400, "\"url\" is missing");
  d.healthURL = url->as_string();
  return JSONAnswer(json::object{{"subscriberID", d.NewID("health-")}});
}

Response Capture(Device::Impl& d, const Request& r, std::string_view) {
  auto body = ParseObject(r.body);
  if (!body) return Fail(400, errors::Text(body.err()));
  auto url = body->if_contains("url");
  // A missing URL is answered with a result code here, where the other handlers use status 400.
  if (!url || !url->is_string() || url->as_string().empty()) return ResultAnswer(11061005, "parameter error");
  d.Captured(std::string(url->as_string()));
  return ResultAnswer(0, "capture started");
}

// Without a start time the whole log is returned; with one, entries keep their stored order.
Response Transactions(Device::Impl& d, const Request&, std::string_view query) {
  auto raw = QueryValue(query, "startTimestamp");
  if (!raw) return JSONAnswer(d.transactions);
  auto start = ParseRFC3339(DecodeQueryValue(*raw));
  if (!start) return Fail(400, "\"startTimestamp\" is not an RFC 3339 time");
  json::array out;
  for (const auto& entry : d.transactions) {
    auto ts = entry.as_object().if_contains("timestamp");
    auto at = ts && ts->is_string() ? ParseRFC3339(ts->as_string()) : std::nullopt;
    // The start itself is included. An entry whose timestamp is missing or unreadable is kept, as
    // it cannot be shown to be older.
    if (!at || *at >= *start) out.push_back(entry);
  }
  return JSONAnswer(out);
}

Response SystemInfo(Device::Impl& d, const Request&, std::string_view) {
  // Read on each request, so a name set through "/v1/config/device-name" shows up at once.
  const auto& id = d.identity;
  return JSONAnswer(json::object{{"deviceType", id.deviceType},
                                 {"serialNumber", id.serialNumber},
                                 {"deviceName", id.deviceName},
                                 {"softwareVersion", id.softwareVersion},
                                 {"kernelVersion", id.kernelVersion},
                                 {"macAddress", id.macAddress},
                                 {"hardwareVersion", id.hardwareVersion},
                                 {"androidVersion", id.androidVersion}});
}

// Indexing creates the key as null when it is absent, and anything that is not an object is
// replaced by an empty one. Even a GET can therefore add the setting to the configuration. The
// reference points into d.config and should not be kept across changes to it.
json::object& WiegandOf(Device::Impl& d) {
  auto& v = d.config["deviceWiegandSetting"];
  if (!v.is_object()) v = json::object();
  return v.as_object();
}

// The terminal's own setting is written whole: a null list of formats is an empty one.
Response UpdateWiegand(Device::Impl& d, const Request& req, std::string_view) {
  // Update skips nulls, so a null list would leave the old formats in place. The body is parsed
  // again afterwards to find that case and store an empty list instead: after [1, 2], sending null
  // leaves [].
  auto answer = Update(WiegandOf(d), req, WiegandFields());
  if (answer.status != 200) return answer;
  auto body = ParseObject(req.body);
  auto ids = body ? body->if_contains("wiegandInFormatIDs") : nullptr;
  if (ids && ids->is_null()) WiegandOf(d)["wiegandInFormatIDs"] = json::array();
  return answer;
}

const std::vector<Route>& Routes() {
  // Built on the first call and shared by all later ones, so handlers must take the device from
  // their argument and not capture it.
  static const std::vector<Route> routes = [] {
    std::vector<Route> r = {
        {"GET", "/v1/heartbeat",
         [](auto&, auto&, auto) {
           return JSONAnswer(json::object{{"status", "ok"}});
         }},
        {"POST", "/v1/heartbeat/url", RegisterHealth},
        {"GET", "/v1/system/info", SystemInfo},
        {"GET", "/v1/config", [](Device::Impl& d, auto&, auto) { return JSONAnswer(d.config); }},
        {"PUT", "/v1/config",
         [](Device::Impl& d, const Request& req, auto) { return Update(d.config, req, ConfigFields()); }},
        {"PUT", "/v1/config/device-name",
         [](Device::Impl& d, const Request& req, auto) {
           // The name belongs to the identity and not to d.config, so Update cannot be used. An
           // empty name is accepted.
           auto body = ParseObject(req.body);
           if (!body) return Fail(400, errors::Text(body.err()));
           auto name = body->if_contains("deviceName");
           if (!name || !name->is_string()) return Fail(400, "\"deviceName\" is missing");
           d.identity.deviceName = name->as_string();
           return Ok();
         }},
        {"GET", "/v1/config/wiegand", [](Device::Impl& d, auto&, auto) { return JSONAnswer(WiegandOf(d)); }},
        {"PUT", "/v1/config/wiegand", UpdateWiegand},
        {"GET", "/v1/policy/wiegand", [](Device::Impl& d, auto&, auto) { return JSONAnswer(d.policy); }},
        {"PUT", "/v1/policy/wiegand",
         [](Device::Impl& d, const Request& req, auto) { return Update(d.policy, req, PolicyFields()); }},
        {"GET", "/v1/users", GetUsers},
        {"POST", "/v1/users", StoreUser},
        {"PUT", "/v1/users", StoreUser},
        {"DELETE", "/v1/users", DeleteUsers},
        {"POST", "/v1/users/subscribe", Subscribe("user")},
        {"POST", "/v1/users/unsubscribe", Unsubscribe("user")},
        {"POST", "/v1/transactions/subscribe", Subscribe("transactionLog")},
        {"POST", "/v1/transactions/unsubscribe", Unsubscribe("transactionLog")},
        {"POST", "/v1/config/subscribe", Subscribe("config")},
        {"POST", "/v1/config/unsubscribe", Unsubscribe("config")},
        {"GET", "/v1/transactions", Transactions},
        {"POST", "/v1/reboot",
         [](Device::Impl& d, auto&, auto) {
           ++d.reboots;
           return Ok();
         }},
        {"POST", "/v1/device/locate",
         [](Device::Impl& d, auto&, auto) {
           ++d.locates;
           return Ok();
         }},
        {"POST", "/v1/templates", Capture},
        {"POST", "/v1/device/deactivate",
         [](Device::Impl& d, auto&, auto) {
           d.Deactivate();
           return Ok();
         }},
    };
    // Each section gives one GET and one PUT route. The lambdas capture `fields` by reference,
    // which stays valid because it refers to an element of the static list in Sections.
    for (const auto& [path, fields] : Sections()) {
      r.push_back(
          {"GET", path, [&fields](Device::Impl& d, auto&, auto) { return JSONAnswer(Project(d.config, fields)); }});
      r.push_back({"PUT", path,
                   [&fields](Device::Impl& d, const Request& req, auto) { return Update(d.config, req, fields); }});
    }
    return r;
  }();
  return routes;
}

}  // namespace

// Paths must match exactly. An empty result means that no route has this path, which leaves the
// answer to the caller.
std::optional<Response> Device::Impl::API(const Request& request, std::string_view path, std::string_view query) {
  bool known = false;
  for (const auto& route : Routes()) {
    if (route.path != path) continue;
    // The search goes on after a path matches, since one path may have several methods. PATCH on
    // "/v1/users" passes its four routes without a match and ends as 405.
    known = true;
    if (route.method == request.method) return route.handler(*this, request, query);
  }
  if (known) return Fail(405, "method not allowed");
  return std::nullopt;
}

}  // namespace kova::tools::terminalsim
