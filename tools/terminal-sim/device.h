#pragma once
// A simulated Quarvel terminal: its HTTPS API answered from state held in memory, the faults
// that tests inject, and the calls that it makes back to the server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace kova::tools::terminalsim {

struct Request {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// A request body taken piece by piece as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void Write(std::string_view piece) = 0;
  // The answer, once the whole body is in.
  virtual Response Finish() = 0;
};

struct Identity {
  std::string serialNumber;
  std::string deviceType = "Quarvel";
  std::string deviceName;
  std::string softwareVersion = "1.2.12";
  std::string hardwareVersion = "1.0.0";
  std::string androidVersion = "11";
  std::string kernelVersion = "4.19.0";
  std::string macAddress = "02:00:00:00:00:01";
  std::string host = "127.0.0.1";
  int port = 0;
};

enum class Offline { None, Refuse, Hang };

// What the terminal's network does before a request reaches it.
struct Transport {
  Offline offline = Offline::None;
  int delayMs = 0;
};

// A call from the terminal to the server.
struct Outbound {
  std::string method;
  std::string url;
  std::string apiKey;  // empty: no "x-api-key"
  std::string body;
  std::string trustedCA;  // PEM the server must chain to; empty before activation
};

// Sends a call the terminal makes by itself, after a delay. It is called with the terminal's lock
// held, so it may only queue the call.
using CallPoster = std::function<void(Outbound call, std::chrono::milliseconds delay)>;

struct Counters {
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> handshakes{0};
  std::atomic<std::uint64_t> arrived{0};  // requests read, before any delay or hold
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> refused{0};        // connections closed while offline
  std::atomic<std::uint64_t> rejectedPeers{0};  // client certificates not issued by the trusted CA
};

class Device {
 public:
  static errors::Result<std::shared_ptr<Device>> New(Identity identity, std::string kdfSecret);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Identity identity() const;
  void SetPort(int port);
  Counters& counters();

  // Answers one call of the terminal's API.
  Response Handle(const Request& request);
  // For a call whose body the terminal reads as it arrives (the firmware upload), given its
  // method, target and headers: the sink that takes the body and answers. None for any other
  // call, whose body is read whole for Handle.
  std::unique_ptr<BodySink> Stream(const Request& head);
  Transport transport() const;
  // How long a test rule holds the call before it is answered; zero for most calls.
  std::chrono::milliseconds Hold(const Request& request) const;
  // The CA certificate received at activation; empty before.
  std::string TrustedCA() const;

  // Control: JSON texts in and out.
  std::string State() const;
  std::string Requests() const;
  void ResetRequests();
  std::string Faults() const;
  errors::error SetFaults(std::string_view json);
  // Sets the faults in one step with the calls; gives the faults they replace, rules spent since
  // left out.
  errors::Result<std::string> ReplaceFaults(std::string_view json);
  errors::error AddTransactions(std::string_view json);
  // Lays the keys of a JSON object over the configuration; each must be a configuration key
  // given with its own type, else nothing changes.
  errors::error SetConfig(std::string_view json);
  // Takes the pairing a server would give at activation, without the exchange:
  // {"apiKey": "...", "ca": "<PEM>", "deviceID": "..."}.
  errors::error Pair(std::string_view json);
  // Builds the named callback from the control body and applies the change that it reports;
  // `server` is the server's secure "host:port".
  errors::Result<Outbound> Callback(std::string_view name, std::string_view body, std::string_view server);
  // Takes the server's answer to a callback (the check-in answer carries the terminal's id).
  void Answered(std::string_view name, int status, std::string_view body);

  // Control: the result the terminal posts by itself after each accepted capture start,
  // {"result": {fields of the capture result}, "delayMs": N}; null (the default) posts nothing:
  // the result is then sent on command (the "capture" callback).
  std::string CapturePlan() const;
  errors::error SetCapturePlan(std::string_view json);
  // Where the planned capture results go.
  void OnCapture(CallPoster post);
  // Takes the server's answer to a capture result the terminal posted by itself; status 0 with
  // the error's text when it could not be sent.
  void CaptureAnswered(const std::string& url, int status, const std::string& body);

  struct Impl;

 private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace kova::tools::terminalsim
