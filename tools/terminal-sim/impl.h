#pragma once
// Inside of the simulated terminal, shared by its .cpp files only.
#include <boost/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/terminal-sim/device.h"
#include "tools/terminal-sim/pairing.h"
#include "tools/terminal-sim/users.h"

namespace kova::tools::terminalsim {

namespace json = boost::json;

// A fault injected for matching calls: a hold before the answer, then an HTTP status, a 200
// answer with a result code, or a body of its own (answered with the status, 200 unless given);
// a rule that gives a hold alone lets the call be answered as usual after it.
struct Rule {
  std::string method;    // empty: any
  std::string path;      // glob, "*" matches any run of characters
  std::string contains;  // empty, or a text the call's target (with its query) or body holds
  int status = 500;
  std::optional<std::int64_t> result;
  std::optional<std::string> body;
  bool answers = true;  // false: only the hold
  int delayMs = 0;
  std::optional<std::int64_t> times;  // calls it still applies to; none: every call
};

// What the terminal posts by itself after an accepted capture start.
struct PlannedCapture {
  json::object result;  // fields laid over the default capture result
  int delayMs = 0;
};

struct Device::Impl {
  Impl(Identity id, Pairing keys) : identity(std::move(id)), crypto(std::move(keys)) {}

  Identity identity;
  Pairing crypto;
  Counters counters;

  mutable std::mutex mu;
  json::object config;
  json::object policy;
  UserStore users;
  json::object subscriptions;  // subscriber id -> {"kind", "url"}
  std::string healthURL;
  json::array firmware;
  json::array captures;
  json::array transactions;
  std::int64_t reboots = 0;
  std::int64_t locates = 0;
  std::uint64_t nextID = 0;

  bool activated = false;
  std::string apiKey;
  std::string caPEM;
  std::string deviceID;
  std::string phaseRandom;  // the terminal's random value of phase one
  bool phaseTwoDone = false;

  json::array requests;
  Transport transport;
  std::vector<Rule> rules;
  std::optional<PlannedCapture> capturePlan;
  json::array captureReplies;  // {"url", "status", "body"} of the planned results sent
  CallPoster postCall;

  // Each handler below runs with `mu` held.
  // The answer of the first test rule that matches the call, which counts the call; none when no
  // rule matches or the one that does only holds the call.
  std::optional<Response> Refused(const Request& request, std::string_view path);
  // The hold of the first test rule that matches the call.
  int Hold(const Request& request, std::string_view path) const;
  // 401 or 403 for a "/v1/" call without this terminal's key; none when the key is right.
  std::optional<Response> Unauthorized(const Request& request) const;
  void Record(const Request& request, std::uint64_t bodySize);
  Response Activation(const Request& request, std::string_view path);
  std::optional<Response> API(const Request& request, std::string_view path, std::string_view query);
  void Deactivate();
  std::string NewID(std::string_view prefix);
  // Records an accepted capture start and, with a plan, queues its result for `url`.
  void Captured(const std::string& url);
  // The call that posts a capture result made of `fields` to `url`.
  Outbound CaptureCall(std::string url, const json::object& fields) const;
};

// Answers.
Response JSONAnswer(const json::value& body, int status = 200);
Response Fail(int status, std::string_view message);
Response ResultAnswer(std::int64_t result, std::string_view message = "");

// A capture result: the default one (result 0, statuses "Success") with `fields` laid over it;
// the control keys "url", "apiKey" and "server" are left out.
json::object CaptureResultBody(const json::object& fields);

// Parsing helpers.
errors::Result<json::object> ParseObject(std::string_view body);
std::string Lower(std::string_view text);
bool GlobMatch(std::string_view pattern, std::string_view text);
std::string DecodeQueryValue(std::string_view raw);
// The raw (still encoded) value of a query key; none when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);
// Seconds since 1970 of an RFC 3339 time; none when the text is not one.
std::optional<std::int64_t> ParseRFC3339(std::string_view text);
std::string FormatRFC3339(std::int64_t seconds);

struct Part {
  std::string name;
  std::string fileName;
  std::string content;
};
// The parts of a multipart/form-data body, given the request's Content-Type.
errors::Result<std::vector<Part>> ParseMultipart(std::string_view contentType, std::string_view body);

}  // namespace kova::tools::terminalsim
