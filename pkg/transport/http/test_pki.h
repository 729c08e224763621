#pragma once
// Test certificates made on the fly: a CA, and server or client certificates it signs.
#include <string>
#include <vector>

namespace kova::transport::http::testing {

struct Issued {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  explicit TestCA(const std::string& name);
  const Issued& root() const { return root_; }
  // A certificate for `name` naming the IP addresses `ips`, for server or client use.
  Issued Issue(const std::string& name, const std::vector<std::string>& ips, bool server) const;

 private:
  Issued root_;
};

}  // namespace kova::transport::http::testing
