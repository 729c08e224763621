#pragma once
// SCRAM-SHA-1 and SCRAM-SHA-256 as the MongoDB server runs them: stored keys only, never passwords.
#include <functional>
#include <optional>
#include <string>

namespace kova::tools::devdb {

struct ScramKeys {
  std::string salt;  // raw bytes
  int iterations = 0;
  std::string stored_key;
  std::string server_key;
};

struct Credentials {
  ScramKeys sha1;
  ScramKeys sha256;
};

// The least iteration count a driver accepts.
inline constexpr int kMinScramIterations = 4096;

// SCRAM-SHA-1 and SCRAM-SHA-256 keys of `iterations` rounds each; 0 gives MongoDB's defaults.
Credentials MakeCredentials(const std::string& user, const std::string& password, int iterations = 0);

std::string Base64Encode(const std::string& raw);
std::optional<std::string> Base64Decode(const std::string& text);

// One conversation of saslStart and saslContinue. Failures throw CommandError 18.
class ScramConversation {
 public:
  using Lookup = std::function<std::optional<Credentials>(const std::string& user)>;

  // Returns the server-first message.
  std::string Start(const std::string& mechanism, const std::string& client_first, const Lookup& lookup);
  // Returns the server-final message; afterwards `done()` is true.
  std::string Continue(const std::string& client_final);

  bool done() const { return done_; }
  const std::string& user() const { return user_; }

 private:
  bool sha256_ = false;
  bool done_ = false;
  std::string user_;
  std::string nonce_;
  std::string client_first_bare_;
  std::string server_first_;
  ScramKeys keys_;
};

}  // namespace kova::tools::devdb
