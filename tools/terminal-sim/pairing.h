#pragma once
// A simulated terminal's side of pairing: the reverse of what the server sends.
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "security/codec.h"
#include "security/crypto.h"

namespace kova::tools::terminalsim {

// The answer to "/activate-phase-one": "data1" and "data2".
struct PhaseOneAnswer {
  std::string proof;   // Base64 HMAC of the server's challenge
  std::string random;  // Base64 of the terminal's own random value
};

// What the final activation leaves on the terminal.
struct Activated {
  security::Bytes caCert;  // the opened CA certificate ("kova-cacert.pem")
  std::string apiKey;      // the API key as standard Base64, as the server stores it
};

class Pairing {
 public:
  static errors::Result<Pairing> New(std::string serialNumber, std::string kdfSecret);

  // The answer to "/auth-device": Base64 HMAC of the challenge (given as Base64).
  errors::Result<std::string> Prove(std::string_view challenge) const;
  // The answer to "/activate-phase-one", with a fresh 32-byte random value.
  errors::Result<PhaseOneAnswer> PhaseOne(std::string_view challenge) const;
  // Checks the server's HMAC of the terminal's random value (both Base64), sent in phase two.
  errors::error CheckPhaseTwo(std::string_view random, std::string_view hmac) const;
  // Opens the final activation's sealed CA certificate, site key and API key, and checks that the
  // API key is the one derived from the site key.
  errors::Result<Activated> Activate(security::BytesView sealedCACert, security::BytesView siteKey,
                                     security::BytesView sealedAPIKey) const;

 private:
  explicit Pairing(security::Crypto client) : client_(std::move(client)) {}
  security::Crypto client_;
};

}  // namespace kova::tools::terminalsim
