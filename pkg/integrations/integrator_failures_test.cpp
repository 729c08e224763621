// How the integrator reports a terminal's refusals, failures and answers short of their keys, gates
// calls on its version, and trusts a terminal.
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/integrations/failure.h"
#include "pkg/integrations/terminal_test.h"

namespace kova::integrations {
namespace {

using namespace std::chrono_literals;
using testing::Fleet;
using testing::FleetOptions;
using testing::Refuse;
using testing::Requests;
using testing::State;
using testing::Terminal;

// AuthenticateDevice asks the terminal's /auth-device and reports a refusal as DeviceNotRespond,
// with the HTTP status only in the text. A caller that needs the 401 has to look there, since the
// code is the same as for other statuses.
TEST_F(Terminal, ActivationFailures) {
  auto activator = *NewDeviceActivator(ctx, fleet.Settings(), fleet.log(), CallSettings{});
  Refuse(sim(), "/auth-device", 401);
  auto refused = activator->AuthenticateDevice(ctx, fleet.Record(0), "AAAA");
  EXPECT_EQ(errors::CodeOf(refused.err()), errors::cause::DeviceNotRespond);
  EXPECT_NE(errors::Text(refused.err()).find("status code: 401"), std::string::npos);

  // An answer without the key is no error: the result is ok and holds an empty value. A caller
  // must therefore check for emptiness as well as for an error before it uses the value.
  Refuse(sim(), "/auth-device", 200, "0");  // a 200 answer without "data"
  auto empty = activator->AuthenticateDevice(ctx, fleet.Record(0), "AAAA");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The call takes the full address and the payload bytes, here the single byte 1. Result 7 would
  // count as a failure for the user sends, which read the result in the body, but this step looks
  // at the status alone.
  Refuse(sim(), "/activate-phase-two", 200, "7");
  EXPECT_EQ(activator->ActivateDevicePhaseTwo(ctx, "https://127.0.0.1:" + record.Port + "/activate-phase-two", {1}),
            nullptr)
      << "phase two succeeds on 200 whatever the body";

  // The reader succeeds but holds no document, which differs from a failed read. Both constructors
  // must tell the two apart and answer SettingsNotFound here.
  auto none = [](const context::Context&) -> errors::Result<std::optional<kova::models::SystemSetting>> {
    return std::optional<kova::models::SystemSetting>();
  };
  EXPECT_EQ(errors::CodeOf(NewDeviceActivator(ctx, none, fleet.log(), {}).err()), errors::cause::SettingsNotFound);
  EXPECT_EQ(errors::CodeOf(NewIntegrator(ctx, none, fleet.log(), {}).err()), errors::cause::SettingsNotFound);
}

// Only status 200 is shown to pass: the first case answers 202, a success in HTTP terms, and still
// counts as a refusal. The calls differ in path and in return type, so each lambda reduces its
// call to a plain error.
TEST_F(Terminal, RefusalsGiveDeviceNotRespond) {
  struct Case {
    const char* path;
    int status;
    std::function<errors::error()> call;
  } cases[] = {
      {"/v1/reboot", 202, [&] { return client->RebootDevice(ctx); }},
      {"/v1/device/locate", 500, [&] { return client->LocateDevice(ctx); }},
      {"/v1/config/display", 404, [&] { return client->GetDisplayConfig(ctx).err(); }},
      {"/v1/users", 500, [&] { return client->UserCreateSend(ctx, {}); }},
      {"/v1/users", 500, [&] { return client->GetAllUsers(ctx).err(); }},
      {"/v1/heartbeat", 503, [&] { return client->CheckHealthSecure(ctx); }},
      {"/v1/templates", 500, [&] { return client->CaptureTemplates(ctx, "s", "u"); }},
      {"/v1/transactions", 500, [&] { return client->GetTransactionLogs(ctx, {}).err(); }},
      {"/v1/policy/wiegand", 500, [&] { return client->UpdateGlobalWiegandSettingChecked(ctx, {}); }},
  };
  for (const auto& c : cases) {
    Refuse(sim(), c.path, c.status);
    // Entries left by earlier calls would otherwise be counted in the check for "STATUS" at the
    // end of the loop.
    fleet.log()->Clear();
    auto err = c.call();
    EXPECT_EQ(errors::CodeOf(err), errors::cause::DeviceNotRespond) << c.path;
    EXPECT_NE(errors::Text(err).find("request responded with status code: " + std::to_string(c.status)),
              std::string::npos)
        << c.path << ": " << errors::Text(err);
    EXPECT_EQ(fleet.log()->Count(logger::Level::Info, "STATUS"), 0u) << c.path << ": refused bodies are not logged";
  }
}

// The calls that work which may be tried again relies on: a refusal is definite, anything else
// transient, whatever the call.
TEST_F(Terminal, FailuresAreDefiniteRefusalsOrTransient) {
  // `refused` is the expected class, and Transient must give its opposite. The split does not
  // follow the 4xx range: 400, 404 and 409 are definite, as is a nonzero result in the body, while
  // 401, 403, 408 and 429 are transient along with the 5xx answers and a refused connection.
  struct Fault {
    std::string faults;
    bool refused;
  } faults[] = {
      {R"({"rules":[{"path":"/v1/*","status":400}]})", true},
      {R"({"rules":[{"path":"/v1/*","status":404}]})", true},
      {R"({"rules":[{"path":"/v1/*","status":409}]})", true},
      {R"({"rules":[{"path":"/v1/*","result":42}]})", true},
      {R"({"rules":[{"path":"/v1/*","result":11091005}]})", true},
      {R"({"rules":[{"path":"/v1/*","status":401}]})", false},
      {R"({"rules":[{"path":"/v1/*","status":403}]})", false},
      {R"({"rules":[{"path":"/v1/*","status":408}]})", false},
      {R"({"rules":[{"path":"/v1/*","status":429}]})", false},
      {R"({"rules":[{"path":"/v1/*","status":500}]})", false},
      {R"({"rules":[{"path":"/v1/*","status":503}]})", false},
      {R"({"offline":"refuse"})", false},
  };
  // The same user goes through create, update and delete in that order, so the last pass, which
  // has no faults, updates and deletes a user created just before.
  kova::models::User user;
  user.ID = "g1";
  user.UserID = "1";
  struct Call {
    const char* name;
    std::function<errors::error()> call;
  } calls[] = {
      {"create", [&] { return client->UserCreateSend(ctx, user); }},
      {"update", [&] { return client->UserUpdateSend(ctx, user); }},
      {"delete", [&] { return client->UsersDeleteSend(ctx, {user}); }},
      {"global Wiegand", [&] { return client->UpdateGlobalWiegandSettingChecked(ctx, {}); }},
      {"own Wiegand", [&] { return client->UpdateDeviceWiegandSettingChecked(ctx, {}); }},
  };
  // Twelve faults against five calls give 60 combinations, which shows that the class depends on
  // the fault and not on the call.
  for (const auto& f : faults) {
    ASSERT_EQ(sim().SetFaults(f.faults), nullptr);
    for (const auto& c : calls) {
      auto err = c.call();
      // This must stop the test: for a null error Refused gives false, so a call that wrongly
      // succeeded would pass the next check in every transient case.
      ASSERT_NE(err, nullptr) << c.name << " " << f.faults;
      EXPECT_EQ(Refused(err), f.refused) << c.name << " " << f.faults << ": " << errors::Text(err);
      EXPECT_EQ(Transient(err), !f.refused) << c.name << " " << f.faults;
      // The code and the class are separate. A 404 and a 503 both give DeviceNotRespond, yet the
      // first is definite and the second transient, so a retry decision must use Refused or
      // Transient. Result 11091005 gives CardIDExists even for the Wiegand sends, while 42 keeps
      // DeviceNotRespond.
      EXPECT_EQ(errors::CodeOf(err), f.faults.find("11091005") != std::string::npos ? errors::cause::CardIDExists
                                                                                    : errors::cause::DeviceNotRespond)
          << c.name << " " << f.faults;
    }
  }
  ASSERT_EQ(sim().SetFaults(R"({"rules":[{"path":"/v1/users","body":"not json"}]})"), nullptr);
  EXPECT_TRUE(Refused(client->UserCreateSend(ctx, user))) << "an answer that cannot be read";
  ASSERT_EQ(sim().SetFaults("{}"), nullptr);
  for (const auto& c : calls) EXPECT_EQ(c.call(), nullptr) << c.name;
  // Success belongs to neither class, so one predicate is not simply the negation of the other.
  EXPECT_FALSE(Refused(nullptr));
  EXPECT_FALSE(Transient(nullptr));
  // A hanging terminal never answers, so the call lasts as long as the client's time-out. 200 ms
  // keeps the test short, where CallSettings defaults to 50 seconds.
  auto timedOut = *root->WithOptions({.device = record, .timeout = std::chrono::milliseconds(200)});
  ASSERT_EQ(sim().SetFaults(R"({"offline":"hang"})"), nullptr);
  EXPECT_TRUE(Transient(timedOut->UserCreateSend(ctx, user))) << "a time-out";
  ASSERT_EQ(sim().SetFaults("{}"), nullptr);
}

// These calls swallow the failure and leave it in the log only. A null error from them does not
// mean that the terminal took the change; the variants ending in Checked exist for callers that
// need to know.
TEST_F(Terminal, WiegandAndDeactivationReportSuccessOnFailure) {
  ASSERT_EQ(sim().SetFaults(R"({"rules":[{"path":"/v1/*","status":500}]})"), nullptr);
  EXPECT_EQ(client->UpdateGlobalWiegandSetting(ctx, {}), nullptr);
  EXPECT_EQ(client->UpdateDeviceWiegandSetting(ctx, {}), nullptr);
  // The failed read is ok and holds a default setting, so EnableWiegandIn is false although the
  // terminal never gave a value.
  auto read = client->GetDeviceWiegandSetting(ctx);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->EnableWiegandIn);
  EXPECT_TRUE(client->GetGlobalWiegandSetting(ctx).ok());
  EXPECT_EQ(client->DeactivateDevice(ctx), nullptr);
  EXPECT_EQ(fleet.log()->Count(logger::Level::Error,
                               "[UpdateGlobalWiegandSetting] STATUS: 500, BODY: , ERROR: "
                               "request responded with status code: 500"),
            1u);
  EXPECT_EQ(fleet.log()->Count(logger::Level::Error, "[GetDeviceWiegandSetting] STATUS: 500"), 1u);
  EXPECT_EQ(fleet.log()->Count(logger::Level::Error, "call to deactivate quarvel on " + record.IP + " failed with: "),
            1u);

  Refuse(sim(), "/v1/config/wiegand", 200, "0");
  ASSERT_EQ(sim().SetFaults(""), nullptr);
  // Success of the checked send takes both a 200 status and a result of 0 in the body.
  ASSERT_EQ(sim().SetFaults(R"({"rules":[{"path":"/v1/policy/wiegand","status":200,"result":0}]})"), nullptr);
  EXPECT_EQ(client->UpdateGlobalWiegandSettingChecked(ctx, {}), nullptr);
}

// Wiegand calls start at 1.2.0 and transaction logs at 1.2.12, so 1.2.11 has the first without the
// second. A version that is empty or cannot be parsed, such as "abc", counts as below both gates.
TEST_F(Terminal, VersionGates) {
  struct Case {
    const char* version;
    bool wiegand;
    bool transactions;
  } cases[] = {{"1.1.9", false, false}, {"", false, false},      {"abc", false, false},
               {"1.2.0", true, false},  {"1.2.11", true, false}, {"1.2.12", true, true}};
  for (const auto& c : cases) {
    auto d = record;
    d.SoftwareVersion = c.version;
    auto gated = Bind(d);
    // The count starts after the client is bound, so it covers the gated calls only.
    sim().ResetRequests();
    EXPECT_EQ(gated->UpdateGlobalWiegandSetting(ctx, {}), nullptr);
    // Below the gate even the checked send returns null without contacting the terminal. Null here
    // means either taken or not applicable to this version.
    EXPECT_EQ(gated->UpdateGlobalWiegandSettingChecked(ctx, {}), nullptr);
    EXPECT_EQ(gated->UpdateDeviceWiegandSetting(ctx, {}), nullptr);
    EXPECT_TRUE(gated->GetDeviceWiegandSetting(ctx).ok());
    EXPECT_TRUE(gated->GetGlobalWiegandSetting(ctx).ok());
    EXPECT_EQ(Requests(sim()).size(), c.wiegand ? 5u : 0u) << c.version;
    auto logs = gated->GetTransactionLogs(ctx, {});
    ASSERT_TRUE(logs.ok()) << c.version;
    // The count runs on from the five Wiegand calls: 1.2.12 gives 5 + 1 = 6, 1.2.0 gives 5 + 0 = 5
    // and 1.1.9 gives 0. The gated log read is still ok, so old terminals do not look like failing
    // ones.
    EXPECT_EQ(Requests(sim()).size(), (c.wiegand ? 5u : 0u) + (c.transactions ? 1u : 0u)) << c.version;
  }
}

// With status 200 the error can come only from the result number in the body. Each call has its
// own mapping: an unknown number such as 42 gives CaptureResultUndefined for a capture, whereas
// the user sends turn it into DeviceNotRespond.
TEST_F(Terminal, ResultCodes) {
  struct Case {
    const char* path;
    const char* result;
    std::function<errors::error()> call;
    errors::cause::Code want;
  } cases[] = {
      {"/v1/users", "11091005", [&] { return client->UserCreateSend(ctx, {}); }, errors::cause::CardIDExists},
      {"/v1/users", "11091005", [&] { return client->UserUpdateSend(ctx, {}); }, errors::cause::CardIDExists},
      {"/v1/templates", "11061004", [&] { return client->CaptureTemplates(ctx, "s", "u"); },
       errors::cause::DeviceIsBusy},
      {"/v1/templates", "11061005", [&] { return client->CaptureTemplates(ctx, "s", "u"); },
       errors::cause::CaptureResultParameterError},
      {"/v1/templates", "42", [&] { return client->CaptureTemplates(ctx, "s", "u"); },
       errors::cause::CaptureResultUndefined},
  };
  for (const auto& c : cases) {
    Refuse(sim(), c.path, 200, c.result);
    EXPECT_EQ(errors::CodeOf(c.call()), c.want) << c.path << " " << c.result;
  }
  ASSERT_EQ(sim().SetFaults(""), nullptr);
  kova::models::User someone;
  someone.UserID = "someone";
  auto created = client->UserCreateSend(ctx, someone);
  EXPECT_EQ(created, nullptr) << errors::Text(created);
  // An empty socket ID is left out of the callback address altogether, and the user ID is
  // form-encoded, so the space in "u 1" becomes a plus sign. The port 5001 is the default of
  // PortSecure.
  ASSERT_EQ(client->CaptureTemplates(ctx, "", "u 1"), nullptr);
  EXPECT_EQ(State(sim()).at("captures").as_array().at(0).as_object().at("url").as_string(),
            "https://127.0.0.1:5001/api/callbacks/capture-biometrics?userID=u+1");
}

TEST_F(Terminal, SectionReadsOfAnswersWithoutTheirKeys) {
  // A 200 answer that holds none of the section's keys.
  Refuse(sim(), "/v1/config/*", 200, "0");
  // Missing keys leave the fields at their zero values and raise no error, so DHCP false can mean
  // either switched off or not reported.
  auto network = client->GetNetworkConfig(ctx);
  ASSERT_TRUE(network.ok()) << errors::Text(network.err());
  EXPECT_FALSE(network->DHCP);
  EXPECT_TRUE(network->IPAddress.empty() && network->SubnetMask.empty() && network->DNS1.empty());
  auto fakeEye = client->GetFakeEyeConfigOnDevice(ctx);
  ASSERT_TRUE(fakeEye.ok());
  EXPECT_FALSE(fakeEye->FakeEyeDetection);

  Refuse(sim(), "/v1/config/date-time", 503);
  // The log prints the fields in order, separated by spaces inside braces. The empty first field
  // explains the space after the opening brace in the expected text.
  auto err = client->UpdateDateTimeConfig(ctx, {"", "UTC", true, "pool.ntp.org", 24});
  EXPECT_EQ(errors::CodeOf(err), errors::cause::DeviceNotRespond);
  EXPECT_EQ(fleet.log()->Count(logger::Level::Info, "Payload [UpdateDateTimeConfig] BODY: { UTC true pool.ntp.org 24}"),
            1u)
      << "the payload is logged before the send";
}

TEST_F(Terminal, AnswersThatDoNotDecode) {
  Refuse(sim(), "/v1/config/display", 200, "0");  // an object, but not the record's shape for a list
  EXPECT_TRUE(client->GetDisplayConfig(ctx).ok());
  // The user list needs an array, so an object fails to decode. The code is InternalError and not
  // DeviceNotRespond, because the terminal did answer with 200.
  Refuse(sim(), "/v1/users", 200, "0");
  EXPECT_EQ(errors::CodeOf(client->GetAllUsers(ctx).err()), errors::cause::InternalError);
}

// The check happens in WithOptions, before any request, and compares the exact text: "offline" in
// lower case and an empty value both pass. With `force` the client is made and reaches the
// terminal, since the recorded availability says nothing about the connection itself.
TEST_F(Terminal, OptionsAndOfflineRefusal) {
  struct Case {
    const char* availability;
    bool force;
    errors::cause::Code want;  // 0: a client
  } cases[] = {{"Offline", false, errors::cause::DeviceOffline},
               {"Offline", true, errors::cause::Code{}},
               {"offline", false, errors::cause::Code{}},
               {"", false, errors::cause::Code{}}};
  for (const auto& c : cases) {
    auto d = record;
    d.Availability = c.availability;
    auto got = root->WithOptions({.device = d, .force = c.force});
    if (c.want == errors::cause::Code{}) {
      ASSERT_TRUE(got.ok()) << c.availability;
      EXPECT_EQ((*got)->CheckHealthSecure(ctx), nullptr);
    } else {
      EXPECT_EQ(errors::CodeOf(got.err()), c.want) << c.availability;
    }
  }
  // `force` keeps the offline check out of the way, so the error can come only from the time-out.
  // Zero is rejected like a negative value and does not mean "no limit".
  for (auto bad : {0ms, -5ms}) {
    auto got = root->WithOptions({.device = record, .timeout = bad, .force = true});
    EXPECT_EQ(errors::CodeOf(got.err()), errors::cause::InternalError);
    EXPECT_NE(errors::Text(got.err()).find("timeout value is invalid"), std::string::npos);
  }
}

TEST_F(Terminal, TimeOutsArePerClient) {
  // Each answer now takes 1.5 seconds, longer than the 200 ms of the quick client but well within
  // the default of 50 seconds.
  ASSERT_EQ(sim().SetFaults(R"({"delayMs":1500})"), nullptr);
  auto quick = Bind(record, {.timeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  auto err = quick->RebootDevice(ctx);
  EXPECT_EQ(errors::CodeOf(err), errors::cause::DeviceNotRespond);
  // The bound lies below the 1500 ms delay, so a call that waited for the answer and failed
  // afterwards would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  auto slow = Bind(record)->RebootDevice(ctx);
  EXPECT_EQ(slow, nullptr) << "the root's time-out is unchanged: " << errors::Text(slow);
  // The context's deadline of 100 ms ends the call before the client's own, longer time-out does.
  // Whichever comes first wins, and both give the same code.
  auto [cancelled, cancel] = context::WithTimeout(ctx, 100ms);
  EXPECT_EQ(errors::CodeOf(client->LocateDevice(cancelled)), errors::cause::DeviceNotRespond)
      << "the request context ends the call";
  cancel();

  // The delay is still in force, so this call times out too; it reports success and leaves one
  // error entry.
  EXPECT_EQ(quick->DeactivateDevice(ctx), nullptr);
  EXPECT_EQ(fleet.log()->Count(logger::Level::Error, "call to deactivate quarvel on"), 1u);
}

TEST(Certificates, TerminalsMustProveTheirAddressAndAuthority) {
  for (const auto& options :
       {FleetOptions{1, "1.2.12", "127.0.0.2", false}, FleetOptions{1, "1.2.12", "127.0.0.1", true}}) {
    Fleet fleet(options);
    auto activator = *NewDeviceActivator(context::Background(), fleet.Settings(), fleet.log(), CallSettings{});
    auto got = fleet.Activate(*activator, 0);
    EXPECT_EQ(errors::CodeOf(got.err()), errors::cause::DeviceNotRespond) << options.certificateHost;
    // The TLS handshake fails first, so no HTTP request, and nothing of the pairing data in it,
    // arrives at the terminal.
    EXPECT_EQ(fleet.terminal(0).counters().requests.load(), 0u);
    // This record was never activated and has no key. The plain heartbeat probe needs none, yet it
    // checks the certificate in the same way.
    auto client = *fleet.Root()->WithOptions({.device = fleet.Record(0)});
    EXPECT_EQ(errors::CodeOf(client->CheckHealth(context::Background())), errors::cause::DeviceNotRespond);
  }
}

// Settings that name no trusted terminal authority leave no terminal trusted: a call fails before
// any connection is made, rather than trusting the system's authorities.
TEST_F(Terminal, NoTrustedAuthorityTrustsNoTerminal) {
  auto doc = fleet.Settings()(ctx);
  ASSERT_TRUE(doc.ok());
  // Two dereferences, one for the result and one for the optional inside it. This is a copy, so
  // clearing the authority leaves the fleet's own document as it was.
  auto settings = **doc;
  settings.Inner.PKI.TrustedCACert.clear();
  SettingsReader without = [settings](const context::Context&) {
    return errors::Result<std::optional<kova::models::SystemSetting>>(std::optional(settings));
  };
  // Making the root client succeeds without an authority; the lack shows only when a terminal is
  // called.
  auto bare = NewIntegrator(ctx, without, fleet.log(), CallSettings{});
  ASSERT_TRUE(bare.ok()) << errors::Text(bare.err());
  auto untrusting = (*bare)->WithOptions({.device = record});
  ASSERT_TRUE(untrusting.ok());
  // Pairing has already opened connections, so the test compares with a count taken now and not
  // with zero.
  const auto before = sim().counters().connections.load();
  auto err = (*untrusting)->CheckHealthSecure(ctx);
  EXPECT_EQ(errors::CodeOf(err), errors::cause::DeviceNotRespond);
  EXPECT_NE(errors::Text(err).find("no trusted certificate authority"), std::string::npos) << errors::Text(err);
  EXPECT_EQ(sim().counters().connections.load(), before);
  EXPECT_EQ(client->CheckHealthSecure(ctx), nullptr) << "with the authority the terminal is reached";
}

}  // namespace
}  // namespace kova::integrations
