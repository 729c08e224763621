/*
 * Starts each test of the fixture with terminal 0 activated, a client bound to the resulting
 * record, and the request list and log emptied, so what Requests and Last read comes from the test
 * itself.
 */
#pragma once
// One activated terminal and a client bound to it, and readers of what the terminal saw, for the
// integrator's tests.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>

#include "pkg/integrations/fleet_test.h"

namespace kova::integrations::testing {

inline boost::json::array Requests(tools::terminalsim::Device& t) {
  return boost::json::parse(t.Requests()).as_array();
}
// Needs at least one request seen, since back() on an empty array is not allowed.
inline boost::json::object Last(tools::terminalsim::Device& t) { return Requests(t).back().as_object(); }
inline std::string Header(const boost::json::object& req, const char* name) {
  auto* h = req.at("headers").as_object().if_contains(name);
  return h ? std::string(h->as_string()) : std::string();
}
inline boost::json::object State(tools::terminalsim::Device& t) { return boost::json::parse(t.State()).as_object(); }

// The result text goes into the rule as raw JSON, so a string value must bring its own quotes.
inline void Refuse(tools::terminalsim::Device& t, const std::string& path, int status, const char* result = "null") {
  auto rules =
      R"({"rules":[{"path":")" + path + R"(","status":)" + std::to_string(status) + R"(,"result":)" + result + "}]}";
  ASSERT_EQ(t.SetFaults(rules), nullptr);
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto activator = NewDeviceActivator(context::Background(), fleet.Settings(), fleet.log(), CallSettings{});
    ASSERT_TRUE(activator.ok()) << errors::Text(activator.err());
    auto d = fleet.Activate(**activator, 0);
    ASSERT_TRUE(d.ok()) << errors::Text(d.err());
    record = *d;
    root = fleet.Root();
    client = Bind(record);
    fleet.terminal(0).ResetRequests();
    fleet.log()->Clear();
  }

  // Overwrites any device in the options. A failed bind marks the test failed and returns null,
  // yet the test goes on.
  IntegratorPtr Bind(const kova::models::Device& d, CallOptions more = {}) {
    more.device = d;
    auto c = root->WithOptions(more);
    EXPECT_TRUE(c.ok()) << errors::Text(c.err());
    return c.ok() ? *c : nullptr;
  }

  tools::terminalsim::Device& sim() { return fleet.terminal(0); }

  // Declared first so it is destroyed last, after the clients held below it.
  Fleet fleet;
  kova::models::Device record;
  IntegratorPtr root;
  IntegratorPtr client;
  context::Context ctx = context::Background();
};

}  // namespace kova::integrations::testing
