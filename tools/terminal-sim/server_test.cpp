/*
 * Tests a running simulator over real sockets: each test starts one with a single terminal on free
 * ports and calls its HTTPS and control ports through libcurl. The certificates are made once for
 * the suite from two authorities, one that the terminal learns through Pair and one that it has to
 * refuse. Pair also yields the API key that later calls present. The terminal's counters, recorded
 * requests and state then show what reached it and what it sent.
 */
#include "tools/terminal-sim/server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <functional>
#include <thread>

#include "pkg/logger/testing.h"
#include "tools/terminal-sim/pki.h"
#include "tools/terminal-sim/testutil.h"

namespace kova::tools::terminalsim {
namespace {

using namespace testing;
using shared::certificates::PemPair;

// `rc` tells whether the exchange worked and `status` what the server said. When the connection or
// handshake fails, no response arrives and `status` stays 0.
struct Answer {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
};

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One libcurl call; `ca` is trusted, `client` presented when given.
Answer Fetch(const std::string& method, const std::string& url, const std::string& ca, const PemPair* client = nullptr,
             const std::string& key = "", const std::string& body = "") {
  Answer a;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!key.empty()) headers = curl_slist_append(headers, ("x-api-key: " + key).c_str());
  curl_blob caBlob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // The custom method stays in force, so a PUT with a body goes out as PUT although this option
  // alone would mean POST.
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // The control API is plain HTTP, so its callers pass an empty `ca`.
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &caBlob);
  curl_blob certBlob{}, keyBlob{};
  if (client) {
    certBlob = {const_cast<char*>(client->cert.data()), client->cert.size(), CURL_BLOB_COPY};
    keyBlob = {const_cast<char*>(client->key.data()), client->key.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &certBlob);
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &keyBlob);
  }
  // The header list and body are not copied by libcurl, so they are released only after this
  // returns.
  a.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

// The certificates are shared by the suite, while the terminal, control and simulator are new for
// each test, so counters and recorded requests do not carry over from one test to the next.
class Running : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new PemPair(NewAuthority().value());
    other_ = new PemPair(NewAuthority().value());
    server_ = new PemPair(IssueFor(*ca_, "127.0.0.1").value());
    stranger_ = new PemPair(IssueFor(*other_, "127.0.0.1").value());
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_;
    delete server_;
    delete stranger_;
  }

  void SetUp() override {
    Identity id;
    id.serialNumber = "SIM000001";
    device_ = Device::New(id, kSecret).value();
    auto logger = std::make_shared<logger::RecordingLogger>();
    // The empty authority leaves the server unchecked until a call brings the one received at
    // activation.
    auto sender = NewCurlSender({server_->cert, server_->key, "", true, 10000});
    control_ = std::make_shared<Control>(std::vector<DevicePtr>{device_}, sender, "", logger);
    // The ports keep their default 0, so the system chooses them and runs side by side do not
    // collide.
    ServerOptions options;
    options.certificate = *server_;
    sim_ = Simulator::Start(options, control_, logger).value();
    // Known only after Start, which stores the bound port in the terminal.
    base_ = "https://127.0.0.1:" + std::to_string(device_->identity().port);
    control_url_ = "http://127.0.0.1:" + std::to_string(sim_->controlPort());
  }

  static PemPair* ca_;
  static PemPair* other_;
  static PemPair* server_;    // also the server's client certificate: both come from the site CA
  static PemPair* stranger_;  // issued by another authority
  DevicePtr device_;
  std::shared_ptr<Control> control_;
  // Declared after the control and the terminal, so it is destroyed first and its threads have
  // ended before those go away.
  std::unique_ptr<Simulator> sim_;
  std::string base_;
  std::string control_url_;
};

PemPair* Running::ca_ = nullptr;
PemPair* Running::other_ = nullptr;
PemPair* Running::server_ = nullptr;
PemPair* Running::stranger_ = nullptr;

TEST_F(Running, ServesHTTPSAndChecksClientCertificatesOnceActivated) {
  auto probe = Fetch("GET", base_ + "/heartbeat", ca_->cert);
  ASSERT_EQ(probe.rc, CURLE_OK) << curl_easy_strerror(probe.rc);
  EXPECT_EQ(probe.status, 200);
  // The handshake passes without a client certificate before activation; the missing API key is
  // what gives 401.
  EXPECT_EQ(Fetch("GET", base_ + "/v1/config", ca_->cert).status, 401);
  // Here the client refuses: the terminal's certificate does not come from the authority it was
  // told to trust.
  EXPECT_EQ(Fetch("GET", base_ + "/heartbeat", other_->cert).rc, CURLE_PEER_FAILED_VERIFICATION);

  auto key = Pair(*device_, ca_->cert);
  auto config = Fetch("GET", base_ + "/v1/config", ca_->cert, server_, key);
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(Body(Response{200, config.body}).at("soundVolume").as_int64(), 50);
  // Taken before the two refused calls, so the last check can show that they added nothing.
  auto served = device_->counters().requests.load();
  // Any outcome but 200 will do, since a connection dropped without a response leaves the status
  // at 0.
  EXPECT_NE(Fetch("GET", base_ + "/v1/config", ca_->cert, nullptr, key).status, 200) << "no client certificate";
  EXPECT_NE(Fetch("GET", base_ + "/v1/config", ca_->cert, stranger_, key).status, 200) << "foreign certificate";
  // One peer came without a certificate and one with a foreign certificate.
  EXPECT_EQ(device_->counters().rejectedPeers.load(), 2u);
  // The two calls before pairing that trusted the right authority, the config read and the two
  // refused peers make five. The call in which the client refused is not relied on, hence "at
  // least".
  EXPECT_GE(device_->counters().handshakes.load(), 5u);
  EXPECT_EQ(device_->counters().requests.load(), served) << "rejected peers never reach the API";
}

TEST_F(Running, ControlAPIInjectsFaultsAndTriggersCallbacks) {
  auto list = Fetch("GET", control_url_ + "/terminals", "");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Body(Response{200, list.body}).at(0).at("serialNumber"), "SIM000001");

  auto key = Pair(*device_, ca_->cert);
  // A terminal can be addressed by serial number, as here, or by its index, as in the calls below.
  EXPECT_EQ(
      Fetch("PUT", control_url_ + "/terminals/SIM000001/faults", "", nullptr, "", "{\"offline\":\"refuse\"}").status,
      200);
  // The fault acts on the connection itself, so libcurl reports an error and there is no HTTP
  // status to compare.
  EXPECT_NE(Fetch("GET", base_ + "/heartbeat", ca_->cert).rc, CURLE_OK);
  EXPECT_EQ(device_->counters().refused.load(), 1u);
  EXPECT_EQ(Fetch("PUT", control_url_ + "/terminals/0/faults", "", nullptr, "", "{\"offline\":\"x\"}").status, 400);
  // The fault has to go before the next step, because the callback is sent to this same terminal.
  Fetch("DELETE", control_url_ + "/terminals/0/faults", "");

  // The health callback sent to the simulator itself: the sender trusts the CA received at
  // activation and presents the terminal's certificate, which that CA issued.
  auto sent = Fetch("POST", control_url_ + "/terminals/0/callbacks/health", "", nullptr, "",
                    "{\"url\":\"" + base_ + "/v1/heartbeat\"}");
  // This status is the control API's own; the one inside the body is what the callback's target
  // answered.
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto reply = Body(Response{200, sent.body});
  EXPECT_EQ(reply.at("status").as_int64(), 200) << sent.body;
  auto requests = Body(Response{200, Fetch("GET", control_url_ + "/terminals/0/requests", "").body}).as_array();
  // The callback was the last request to reach the terminal, since control calls arrive on another
  // port. It carries the key from pairing.
  EXPECT_EQ(requests.back().at("headers").at("x-api-key").as_string(), key);
  // Only index 0 exists.
  EXPECT_EQ(Fetch("GET", control_url_ + "/terminals/9", "").status, 404);
}

// Polls the terminal's state until `ready` holds or five seconds pass.
boost::json::object StateWhen(Device& device, const std::function<bool(const boost::json::object&)>& ready) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    auto state = boost::json::parse(device.State()).as_object();
    // On timeout the last state is returned rather than a failure, so the caller's own assertions
    // show what is missing.
    if (ready(state) || std::chrono::steady_clock::now() > until) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(Running, PlannedCaptureResultsArePostedAfterTheStart) {
  auto key = Pair(*device_, ca_->cert);
  // The results are sent back to the terminal itself, so its record of requests shows each one
  // that arrived.
  const std::string sink = base_ + "/result-sink";
  auto start = [&] {
    return Fetch("POST", base_ + "/v1/templates", ca_->cert, server_, key, "{\"url\":\"" + sink + "\"}");
  };
  auto posted = [&] {
    std::size_t n = 0;
    auto requests = Body(Response{200, device_->Requests()});
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& r : requests.as_array()) n += r.at("target") == "/result-sink";
    return n;
  };

  // Without a plan the result waits for the control's command.
  ASSERT_EQ(Body(Response{200, start().body}).at("result").as_int64(), 0);
  EXPECT_EQ(Fetch("GET", control_url_ + "/terminals/0/capture", "").body, "null");

  const std::string plan = R"({"result":{"result":11071012,"faceStatus":"CaptureFailed"},"delayMs":50})";
  ASSERT_EQ(Fetch("PUT", control_url_ + "/terminals/0/capture", "", nullptr, "", plan).status, 200);
  EXPECT_EQ(Body(Response{200, Fetch("GET", control_url_ + "/terminals/0/capture", "").body}),
            boost::json::parse(plan));
  ASSERT_EQ(Body(Response{200, start().body}).at("result").as_int64(), 0) << "the start is answered at once";
  // The start is answered before the result is sent, so the test has to wait for the reply to be
  // recorded.
  auto state = StateWhen(*device_, [](const auto& s) { return !s.at("captureReplies").as_array().empty(); });
  ASSERT_EQ(state.at("captureReplies").as_array().size(), 1u);
  const auto& reply = state.at("captureReplies").at(0);
  EXPECT_EQ(reply.at("url").as_string(), sink);
  EXPECT_EQ(reply.at("status").as_int64(), 404) << "the sink is no route of the terminal";
  // The result was sent after the start had been answered, so it is the last request on record.
  auto requests = Body(Response{200, device_->Requests()}).as_array();
  const auto& sent = requests.back().as_object();
  EXPECT_EQ(sent.at("method"), "POST");
  EXPECT_EQ(sent.at("headers").at("x-api-key").as_string(), key);
  auto body = boost::json::parse(sent.at("body").as_string());
  EXPECT_EQ(body.at("result").as_int64(), 11071012);
  EXPECT_EQ(body.at("faceStatus"), "CaptureFailed");
  // The plan names only `result` and `faceStatus`; this field keeps its default.
  EXPECT_EQ(body.at("leftEyeStatus"), "Success") << "the plan is laid over the default result";
  EXPECT_EQ(posted(), 1u);

  // A refused start posts nothing; a cleared plan neither.
  Fetch("PUT", control_url_ + "/terminals/0/faults", "", nullptr, "",
        R"({"rules":[{"path":"/v1/templates","result":11061004}]})");
  // The plan is still set here, so only the refusal by the fault rule can keep the result from
  // being posted.
  EXPECT_EQ(Body(Response{200, start().body}).at("result").as_int64(), 11061004);
  Fetch("DELETE", control_url_ + "/terminals/0/faults", "");
  ASSERT_EQ(Fetch("DELETE", control_url_ + "/terminals/0/capture", "").status, 200);
  ASSERT_EQ(Body(Response{200, start().body}).at("result").as_int64(), 0);
  // Four times the planned delay of 50 ms, enough for a wrongly queued result to show up. The
  // count stays at the one from the first planned start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(posted(), 1u);

  // In turn: an array instead of an object, a result that is not an object, a negative delay and
  // JSON that breaks off.
  for (const char* bad : {"[]", R"({"result":1})", R"({"delayMs":-1})", "{"}) {
    EXPECT_EQ(Fetch("PUT", control_url_ + "/terminals/0/capture", "", nullptr, "", bad).status, 400) << bad;
  }
}

}  // namespace
}  // namespace kova::tools::terminalsim
