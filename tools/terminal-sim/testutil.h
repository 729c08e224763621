/*
 * Lets a test play the server against a simulated terminal in the same process. Call and
 * ActivateCall build the requests, Data picks a string out of a JSON answer, and Pair uses them to
 * take a Device through its three activation posts. Requests go straight to Device::Handle, with
 * no socket between.
 */
#pragma once
// Helpers of the simulator's tests: calls built the way the server makes them.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <string>

#include "pkg/security/crypto/crypto.h"
#include "security/codec.h"
#include "security/kdf.h"
#include "tools/terminal-sim/device.h"

namespace kova::tools::terminalsim::testing {

inline const std::string kSecret(security::kDefaultKDFSecret);
inline constexpr const char* kBoundary = "b0undary";

inline Request Call(std::string method, std::string target, std::string body = "", std::string key = "") {
  Request r{std::move(method), std::move(target), {{"content-type", "application/json"}}, std::move(body)};
  // An empty key leaves the header out altogether, so the device sees a call without a key, not
  // one with a blank key.
  if (!key.empty()) r.headers["x-api-key"] = std::move(key);
  return r;
}

inline boost::json::value Body(const Response& r) { return boost::json::parse(r.body); }

inline std::string Data(const Response& r, const char* key) {
  // A missing key makes at() throw, so a refused call ends the test here and does not pass an
  // empty string on.
  return std::string(Body(r).as_object().at(key).as_string());
}

inline std::string Multipart(const std::string& sealedCA, const std::string& data1, const std::string& data2) {
  // The CRLF before each later boundary belongs to that boundary, so the sealed bytes arrive
  // unchanged; two more dashes mark the last one.
  std::string b = std::string("--") + kBoundary;
  return b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"kova-cacert.pem\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + sealedCA + "\r\n" + b +
         "\r\nContent-Disposition: form-data; name=\"data1\"\r\n\r\n" + data1 + "\r\n" + b +
         "\r\nContent-Disposition: form-data; name=\"data2\"\r\n\r\n" + data2 + "\r\n" + b + "--\r\n";
}

inline Request ActivateCall(const security::crypto::ActivationKeys& keys) {
  Request r{"POST",
            "/activate",
            {{"content-type", std::string("multipart/form-data; boundary=") + kBoundary}},
            Multipart(security::ToString(keys.sealedCACert), security::Base64Encode(keys.siteKey),
                      security::Base64Encode(keys.apiKey))};
  return r;
}

// Pairs `device` as the server does and returns the API key the server keeps.
inline std::string Pair(Device& device, const std::string& caPEM, const std::string& secret = kSecret) {
  // One server object serves the whole exchange: its id opens phase one, data1 is validated, data2
  // goes into Encrypt, and the keys that returns feed the last two posts.
  auto server = security::crypto::New(secret)->Init(device.identity().serialNumber).value();
  auto one = device.Handle(Call("POST", "/activate-phase-one", "{\"data\":\"" + server->StringID() + "\"}"));
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(server->Validate(Data(one, "data1")), nullptr);
  auto keys = server->Encrypt(security::ToBytes(caPEM), Data(one, "data2"), "site passphrase").value();
  auto two =
      device.Handle(Call("POST", "/activate-phase-two", "{\"data\":\"" + security::Base64Encode(keys.hmac) + "\"}"));
  EXPECT_EQ(two.status, 200) << two.body;
  auto done = device.Handle(ActivateCall(keys));
  EXPECT_EQ(done.status, 200) << done.body;
  return security::Base64Encode(server->Decrypt(keys.apiKey).value());
}

}  // namespace kova::tools::terminalsim::testing
