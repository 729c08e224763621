// The calls a terminal makes to the server: check-in and the callbacks under "/api/callbacks/".
#include <chrono>

#include "tools/terminal-sim/impl.h"

namespace kova::tools::terminalsim {

namespace {

// The fallback stands in for a missing key or a value that is not a string. An empty string that
// is present is returned as it is, so callers test for empty where it matters.
std::string Text(const json::object& o, std::string_view key, std::string_view fallback = "") {
  auto v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string(fallback);
}

std::string HostOf(std::string_view server) {
  if (!server.empty() && server.front() == '[') return std::string(server.substr(1, server.find(']') - 1));
  return std::string(server.substr(0, server.rfind(':')));
}

// The address a subscription of `kind` gave, with `suffix`; else the server's, when known.
errors::Result<std::string> Address(const Device::Impl& d, const json::object& body, std::string_view kind,
                                    std::string_view suffix, std::string_view server, std::string_view fallback) {
  // A "url" in the call wins and is used exactly as given, without the suffix. Next comes the
  // first subscription of the kind, whose address does get the suffix.
  if (auto url = Text(body, "url"); !url.empty()) return url;
  for (const auto& [id, sub] : d.subscriptions) {
    if (sub.as_object().at("kind").as_string() == kind) return Text(sub.as_object(), "url") + std::string(suffix);
  }
  if (!server.empty() && (!d.deviceID.empty() || fallback.find("{id}") == std::string_view::npos)) {
    std::string path(fallback);
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, d.deviceID);
    return "https://" + std::string(server) + path + std::string(suffix);
  }
  return errors::New("no callback address: subscribe the terminal, check it in or give \"url\"");
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Describes the terminal from its identity, then lets the call replace values.
json::object CheckInBody(const Device::Impl& d, const json::object& body, std::string_view server) {
  const auto& id = d.identity;
  json::object out{{"ip", id.host},
                   {"serialNumber", id.serialNumber},
                   {"port", std::to_string(id.port)},
                   {"deviceType", id.deviceType},
                   {"deviceName", id.deviceName},
                   {"softwareVersion", id.softwareVersion},
                   {"hardwareVersion", id.hardwareVersion},
                   {"androidVersion", id.androidVersion},
                   {"kovaServerIP", HostOf(server)}};
  // Only fields already in the message can be replaced, so control keys such as "server" and "url"
  // do not leak into it. The value keeps the type the call gave: "port" is a string by default,
  // but a number given here is sent as a number.
  for (const auto& [k, v] : body) {
    if (out.contains(k)) out[k] = v;
  }
  return out;
}

// Finds the user to send. A whole "user" object is also put in the store, so a later call can name
// it by "userID" alone; otherwise the user must already be stored. The result is a copy and stays
// valid when the store changes.
errors::Result<json::object> UserOf(Device::Impl& d, const json::object& body) {
  if (auto user = body.if_contains("user")) {
    if (!user->is_object()) return errors::New("\"user\" is not an object");
    auto id = user->as_object().if_contains("userID");
    if (!id || !id->is_string() || id->as_string().empty()) return errors::New("\"user\" needs a \"userID\"");
    d.users.Put(id->as_string(), user->as_object());
    return user->as_object();
  }
  auto id = Text(body, "userID");
  if (const json::object* stored = d.users.Find(id)) return *stored;
  return errors::New("no user \"" + id + "\" on the terminal; give \"user\" or a known \"userID\"");
}

// Erases the users and returns their ids as one comma-separated string: ["a","b"] gives "a,b". Ids
// the terminal does not hold are still listed in it.
errors::Result<std::string> DeletedIDs(Device::Impl& d, const json::object& body) {
  auto ids = body.if_contains("userIDs");
  if (!ids || !ids->is_array() || ids->as_array().empty()) return errors::New("\"userIDs\" is a list of user ids");
  std::string joined;
  for (const auto& v : ids->as_array()) {
    if (!v.is_string()) return errors::New("\"userIDs\" is a list of user ids");
    if (!joined.empty()) joined += ",";
    joined += v.as_string();
    d.users.Erase(v.as_string());
  }
  return joined;
}

// A transaction as a terminal logs it: its number, time and terminal, who was recognised and how.
json::object TransactionOf(Device::Impl& d, const json::object& body) {
  // A "log" object is sent untouched and uses up no transaction number.
  if (auto log = body.if_contains("log"); log && log->is_object()) return log->as_object();
  // `nextID` is raised before use, so 0 is never given as a transaction number while the counter
  // has not wrapped.
  return {{"transactionID", static_cast<std::int64_t>(++d.nextID)},
          {"timestamp", FormatRFC3339(Now())},
          {"deviceName", d.identity.deviceName},
          {"deviceSN", d.identity.serialNumber},
          {"userID", Text(body, "userID")},
          {"guid", Text(body, "guid")},
          {"transactionType", Text(body, "transactionType", "Clock in")},
          {"transactionResult", Text(body, "transactionResult", "success")},
          {"recogMode", "Iris"},
          {"matchedEye", "both"},
          {"irisScore", 0.98},
          {"elapsedTime", 1.2}};
}

}  // namespace

// Builds the call and returns it; nothing is sent here. An empty text counts as "{}", so a
// callback can be made from the terminal's own state alone. The lock is held to the end because
// most branches read or change that state.
errors::Result<Outbound> Device::Callback(std::string_view name, std::string_view text, std::string_view givenServer) {
  auto body = ParseObject(text.empty() ? "{}" : text);
  if (!body) return body.err();
  auto& d = *impl_;
  std::lock_guard lock(d.mu);
  // A "server" in the call goes before the one passed in.
  std::string server = Text(*body, "server", givenServer);
  Outbound out{"POST", "", d.apiKey, "", d.activated ? d.caPEM : std::string()};
  // Any string replaces the stored key, even an empty one, so a call can be tried with a wrong key
  // or none.
  if (auto key = body->if_contains("apiKey"); key && key->is_string()) out.apiKey = key->as_string();

  // Sets `out.url` on success; on failure it leaves it empty and hands the error to the caller.
  auto address = [&](std::string_view kind, std::string_view suffix, std::string_view fallback) -> errors::error {
    auto url = Address(d, *body, kind, suffix, server, fallback);
    if (!url) return url.err();
    out.url = std::move(*url);
    return nullptr;
  };
  // An address error is held until the branch has ended, so the user, transaction and name changes
  // made in the branches stay on the terminal even when there is nowhere to report them.
  errors::error err;
  if (name == "checkin") {
    // The server is needed even when "url" is given, because its host goes into the message as
    // "kovaServerIP".
    if (server.empty()) return errors::New("no server address: start with --server or give \"server\"");
    out.url = Text(*body, "url", "https://" + server + "/checkin");
    // A check-in carries no API key, not even one given in the call.
    out.apiKey.clear();
    out.body = json::serialize(CheckInBody(d, *body, server));
  } else if (name == "user-added" || name == "user-modified") {
    auto user = UserOf(d, *body);
    if (!user) return user.err();
    // The callback's name is also the last part of the path, which lets one branch serve both user
    // events.
    err = address("user", "/" + std::string(name), "/api/callbacks/{id}");
    out.body = json::serialize(*user);
  } else if (name == "user-deleted") {
    auto ids = DeletedIDs(d, *body);
    if (!ids) return ids.err();
    err = address("user", "/user-deleted", "/api/callbacks/{id}");
    // The body is an array holding a single string, so two deleted users go out as ["a,b"] and not
    // as ["a","b"].
    out.body = json::serialize(json::array{json::value(*ids)});
  } else if (name == "transaction") {
    auto log = TransactionOf(d, *body);
    err = address("transactionLog", "", "/api/callbacks/onTransactionLog/{id}");
    d.transactions.push_back(log);
    out.body = json::serialize(log);
  } else if (name == "health") {
    out.method = "GET";
    // An empty "url" in the call passes over `healthURL` and leads to the subscription or server
    // address.
    if (auto url = Text(*body, "url", d.healthURL); !url.empty()) {
      out.url = url;
    } else {
      err = address("", "/health", "/api/callbacks/{id}");
    }
  } else if (name == "ip-changed") {
    auto ip = Text(*body, "ip", d.identity.host);
    auto port = Text(*body, "port", std::to_string(d.identity.port));
    err = address("config", "/ip-changed", "/api/callbacks/{id}");
    d.config["ipAddress"] = ip;
    out.body = json::serialize(json::object{{"ip", ip}, {"port", port}, {"serialNumber", d.identity.serialNumber}});
  } else if (name == "device-name-changed") {
    auto deviceName = Text(*body, "deviceName", d.identity.deviceName);
    err = address("config", "/device-name-changed", "/api/callbacks/{id}");
    // The new name is stored in the identity, so later check-ins and transactions carry it too.
    d.identity.deviceName = deviceName;
    out.body = json::serialize(json::object{{"deviceName", deviceName}});
  } else if (name == "device-deactivated") {
    const auto& id = d.identity;
    err = address("config", "/device-deactivated", "/api/callbacks/{id}");
    out.body = json::serialize(json::object{{"serialNumber", id.serialNumber},
                                            {"ip", id.host},
                                            {"deviceName", id.deviceName},
                                            {"deviceType", id.deviceType}});
    // Runs only when an address was found, so a call that cannot be made leaves the terminal
    // active. The key and CA were copied into `out` at the start and the body is already built, so
    // the message still goes out as from an active terminal.
    if (!err) d.Deactivate();
  } else if (name == "capture") {
    // The result goes to the "url" of the call, else to that of the latest capture start, else to
    // a fixed path on the server.
    std::string last = d.captures.empty() ? "" : Text(d.captures.back().as_object(), "url");
    out.url = Text(*body, "url", last);
    if (out.url.empty() && !server.empty()) out.url = "https://" + server + "/api/callbacks/capture-biometrics";
    if (out.url.empty()) err = errors::New("no capture address: the server has not asked for a capture");
    out.body = json::serialize(CaptureResultBody(*body));
  } else {
    return errors::New("unknown callback \"" + std::string(name) + "\"");
  }
  if (err) return err;
  return out;
}

// Takes in the server's reply to a sent callback. Only a check-in answered with 200 matters: its
// "id" becomes the `deviceID` that fills "{id}" in later addresses. A reply that is not a JSON
// object is ignored, and one without a string "id" keeps the old value.
void Device::Answered(std::string_view name, int status, std::string_view text) {
  if (name != "checkin" || status != 200) return;
  auto body = ParseObject(text);
  if (!body) return;
  std::lock_guard lock(impl_->mu);
  impl_->deviceID = Text(*body, "id", impl_->deviceID);
}

}  // namespace kova::tools::terminalsim
