/*
 * Runs the client against local test servers and checks each call from both ends: the reply the
 * caller gets, and the requests, connections and handshakes the server recorded. The tests share
 * one set of certificates, built on first use, and build most clients through one helper that
 * trusts the main authority and presents a client certificate. Each test starts its own server, so
 * counts begin at zero although pooled connections outlive a single client. Small readers supply
 * bodies that are large, slow or failing, and a port that never reads stands for a stalled peer.
 */
#include "pkg/transport/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/transport/http/multipart.h"
#include "pkg/transport/http/test_pki.h"
#include "pkg/transport/http/test_server.h"

namespace kova::transport::http {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Issued;
using testing::Seen;
using testing::ServerTLS;
using testing::TestCA;
using testing::TestServer;

// Declaration order matters: members are initialised from top to bottom, so both authorities exist
// before the certificates they issue. The two servers that must be refused each differ from the
// good one in a single respect, the issuer or the address.
struct Pki {
  TestCA ca{"Kova Test CA"};
  TestCA other{"Other CA"};
  Issued server = ca.Issue("terminal", {"127.0.0.1"}, true);
  Issued client = ca.Issue("kova-server", {}, false);
  Issued foreign_server = other.Issue("terminal", {"127.0.0.1"}, true);
  Issued other_ip_server = ca.Issue("terminal", {"127.0.0.2"}, true);
};

// The function-local static is built once, on the first call, and then shared read-only, so keys
// are not generated again for each test.
const Pki& P() {
  static const Pki pki;
  return pki;
}

// Whatever certificate the server presents, the root given with it stays the one that issued the
// client certificate. A case with a foreign server certificate therefore differs only in what the
// client has to judge.
ServerTLS Terminal(const Issued& cert = P().server) { return {cert.cert_pem, cert.key_pem, P().ca.root().cert_pem}; }

// Keeps log lines in memory so that a test can search them. Writing and searching take the same
// mutex, so a line may arrive from another thread during a search.
class RecordingLogger final : public logger::Logger {
 public:
  void Write(logger::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(message));
  }
  bool Enabled(logger::Level) const override { return true; }
  // Returns a new, empty recorder: lines written through it are not found by calling Has on this
  // one.
  std::shared_ptr<logger::Logger> WithFields(logger::Fields) const override {
    return std::make_shared<RecordingLogger>();
  }
  errors::error Flush() override { return nullptr; }

  // Matches on the exact level and on a substring of the message. It tells whether such a line
  // exists, not how many there are.
  bool Has(logger::Level level, std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& [l, m] : lines_) {
      if (l == level && m.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Mutable so that the const search can lock it.
  mutable std::mutex mu_;
  std::vector<std::pair<logger::Level, std::string>> lines_;
};

std::vector<Certificate> ClientCertificates(const Issued& cert = P().client) {
  auto pair = X509KeyPair(cert.cert_pem, cert.key_pem);
  EXPECT_TRUE(pair.ok()) << errors::Text(pair.err());
  return {*pair};
}

// Each call builds a separate client, with its own recorder unless one is passed. The 20 s default
// keeps a hung transfer from blocking the test run.
ClientPtr MutualClient(const std::shared_ptr<RecordingLogger>& log = std::make_shared<RecordingLogger>(),
                       std::chrono::milliseconds timeout = 20s) {
  return NewClient(log, {Timeout(timeout), CertTLS(P().ca.root().cert_pem, ClientCertificates())});
}

Answer Pong(const Seen&) { return {200, "pong"}; }

TEST(Transport, TrustsOnlyTheGivenAuthorityAndPresentsTheClientCertificate) {
  struct Case {
    const char* name;
    Issued server;
    std::optional<std::string> ca;
    std::vector<Certificate> certs;
    // The certificates are a plain vector, so CertTLS receives a value even when the list is
    // empty. Both parts thus count as given in every case, and the settings take effect.
    bool ok;
    // Part of the expected error text, looked at only when the call must fail.
    const char* reason = "";
  };
  // A private key is well-formed PEM but holds no certificate. Put before the root it must be
  // skipped; given alone it leaves the client with no authority at all.
  const std::string key_block = P().client.key_pem;
  const Case cases[] = {
      {"terminal signed by the trusted CA", P().server, P().ca.root().cert_pem, ClientCertificates(), true},
      {"blocks other than certificates are skipped", P().server, key_block + P().ca.root().cert_pem,
       ClientCertificates(), true},
      {"terminal signed by another CA", P().foreign_server, P().ca.root().cert_pem, ClientCertificates(), false,
       "unable to get local issuer certificate"},
      {"terminal certificate for another address", P().other_ip_server, P().ca.root().cert_pem, ClientCertificates(),
       false, "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"no client certificate", P().server, P().ca.root().cert_pem, {}, false, "certificate required"},
      {"trusted text without certificates", P().server, key_block, ClientCertificates(), false,
       "no trusted certificate authority is set"},
      {"no trusted text", P().server, std::string(), ClientCertificates(), false,
       "no trusted certificate authority is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that the request and accept counts below belong to this case
    // alone.
    TestServer server(Terminal(c.server), Pong);
    auto client = NewClient(std::make_shared<RecordingLogger>(), {Timeout(20s), CertTLS(c.ca, c.certs)});
    auto reply = client->Get(context::Background(), server.URL("/heartbeat"), {});
    if (c.ok) {
      ASSERT_EQ(reply.status, 200) << errors::Text(reply.err);
      EXPECT_EQ(reply.body, "pong");
      ASSERT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(server.Requests()[0].client_name, "kova-server");
    } else {
      EXPECT_EQ(reply.status, 500);
      EXPECT_NE(reply.err, nullptr);
      EXPECT_NE(errors::Text(reply.err).find(c.reason), std::string::npos) << errors::Text(reply.err);
      EXPECT_TRUE(reply.body.empty());
      EXPECT_TRUE(server.Requests().empty());
      // Only these cases require that no connection was made. The other failures arise from
      // certificates exchanged over a connection the server has already accepted.
      if (std::string_view(c.reason).starts_with("no trusted")) {
        EXPECT_EQ(server.Accepts(), 0) << "trusting none";
      }
    }
  }
}

TEST(Transport, TLSSettingsChangeOnlyWhenBothPartsAreGiven) {
  TestServer server(Terminal(), Pong);
  auto client = MutualClient();
  // Neither of these two calls gives both parts, so neither may change anything. Had the second
  // one applied, the client would trust only the other authority and the next Get would fail.
  client->SetTLS(std::nullopt, std::vector<Certificate>{});
  client->SetTLS(P().other.root().cert_pem, std::nullopt);
  EXPECT_EQ(client->Get(context::Background(), server.URL("/"), {}).status, 200);
  // With both parts given, the trusted root is replaced and the same server is refused. The 500
  // also requires that a connection left open by the previous Get is not reused under the new
  // settings.
  client->SetTLS(P().other.root().cert_pem, ClientCertificates());
  EXPECT_EQ(client->Get(context::Background(), server.URL("/"), {}).status, 500);
}

TEST(Transport, AnyStatusOtherThan200IsAnErrorWithoutBody) {
  // The path chooses the status: "/404" loses its slash and is answered with 404. A 204 answer
  // cannot carry a body, so it gets none.
  TestServer server(Terminal(), [](const Seen& s) {
    const int status = std::stoi(s.target.substr(1));
    return Answer{status, status == 204 ? "" : "answer body"};
  });
  auto log = std::make_shared<RecordingLogger>();
  auto client = MutualClient(log);
  for (int status : {201, 204, 302, 401, 404, 500}) {
    SCOPED_TRACE(status);
    // Both calls are complete before the loop body first runs, because the list is built first.
    // Get and Post must give the same outcome.
    for (const auto& reply :
         {client->Get(context::Background(), server.URL("/" + std::to_string(status)), {}),
          client->Post(context::Background(), server.URL("/" + std::to_string(status)), Body::Null(), {})}) {
      EXPECT_EQ(reply.status, status);
      EXPECT_TRUE(reply.body.empty());
      EXPECT_EQ(errors::Text(reply.err), "request responded with status code: " + std::to_string(status));
    }
    // One matching line is enough here, whichever of the two calls wrote it.
    EXPECT_TRUE(
        log->Has(logger::Level::Error, "http error: { request responded with status code: " + std::to_string(status) +
                                           " }, code: [ " + std::to_string(status) + " ]"));
  }
  // The same handler's body does arrive with status 200, which shows that the empty bodies above
  // were dropped by the client and not left out by the server.
  auto ok = client->Get(context::Background(), server.URL("/200"), {});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "answer body");
  EXPECT_EQ(ok.err, nullptr);
  EXPECT_TRUE(log->Has(logger::Level::Debug, "GET request call responded with status: 200 OK"));
}

// Gives `total` bytes in pieces of varying size.
class PatternReader final : public Reader {
 public:
  explicit PatternReader(std::size_t total) : total_(total) {}
  errors::Result<std::size_t> Read(char* buf, std::size_t size) override {
    // The piece size depends on the call count: 1 byte, then 7920, 15839 and 3758, limited by the
    // buffer and by what is left. At the end nothing is left, so the result is 0, which marks the
    // end of the body.
    const std::size_t n = std::min({size, total_ - at_, std::size_t{1 + (calls_++ * 7919) % 20000}});
    // A byte's value depends only on its absolute position, so the cut into pieces does not show
    // in the result. The pattern repeats after 251 bytes, so a lost or shifted piece shows up
    // unless the shift is a multiple of 251.
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((at_ + i) * 31 % 251);
    at_ += n;
    return n;
  }
  // Must use the same formula as Read; the two are compared byte for byte.
  static std::string Expected(std::size_t total) {
    std::string out(total, '\0');
    for (std::size_t i = 0; i < total; ++i) out[i] = static_cast<char>(i * 31 % 251);
    return out;
  }

 private:
  std::size_t total_;
  std::size_t at_ = 0;
  std::size_t calls_ = 0;
};

TEST(Transport, StreamsRequestBodiesInChunks) {
  struct Case {
    const char* name;
    const char* method;
    // A function and not a Body, because a body is read once and its reader keeps its position.
    std::function<Body()> body;
    std::string want;
  };
  // 3145745 bytes: the odd 17 make the last piece a partial one for buffers whose size is a power
  // of two.
  const std::size_t big = 3 * 1024 * 1024 + 17;
  // The explicit length 6 keeps the zero byte inside the string. In the first JSON case the line
  // separator is already a six-character escape and passes through unchanged; in the second it is
  // raw UTF-8, E2 80 A8, and must become an escape.
  const Case cases[] = {
      {"streamed reader", "POST", [&] { return Body::Stream(std::make_shared<PatternReader>(big)); },
       PatternReader::Expected(big)},
      {"bytes as they are", "PUT", [] { return Body::Bytes(std::string("a\0b<&>", 6)); }, std::string("a\0b<&>", 6)},
      {"JSON with characters escaped", "POST", [] { return Body::JSON(R"({"a":"<b>&c","d":"x\u2028y"})"); },
       R"({"a":"\u003cb\u003e\u0026c","d":"x\u2028y"})"
       "\n"},
      {"JSON line separators escaped", "PUT", [] { return Body::JSON("[\"\xE2\x80\xA8\xE2\x80\xA9\"]"); },
       "[\"\\u2028\\u2029\"]\n"},
      {"absent input", "POST", [] { return Body::Null(); }, "null\n"},
  };
  TestServer server(Terminal(), Pong);
  auto client = MutualClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all the cases, so the new request is counted from here.
    const auto before = server.Requests().size();
    auto reply = std::string(c.method) == "PUT"
                     ? client->Put(context::Background(), server.URL("/in"), c.body(), ContentTypeJSON())
                     : client->Post(context::Background(), server.URL("/in"), c.body(), ContentTypeJSON());
    ASSERT_EQ(reply.status, 200) << errors::Text(reply.err);
    ASSERT_EQ(server.Requests().size(), before + 1);
    const auto seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    // Bodies held in memory go out chunked too, although their length is known.
    EXPECT_TRUE(seen.chunked);
    EXPECT_TRUE(seen.Header("Content-Length").empty());
    EXPECT_EQ(seen.body.size(), c.want.size());
    // Compared as a plain condition so that a mismatch does not print megabytes; the size check
    // above gives a readable number.
    EXPECT_TRUE(seen.body == c.want);
  }
}

TEST(Transport, HeaderNamesGoOutCanonicalAndUnsafeHeadersAreRefused) {
  TestServer server(Terminal(), Pong);
  auto client = MutualClient();
  auto reply = client->Post(context::Background(), server.URL("/v1/users"), Body::Null(),
                            {{"x-api-key", "k1"}, {"content-type", "application/json"}, {"X-Trace-id", "t"}});
  ASSERT_EQ(reply.status, 200) << errors::Text(reply.err);
  const auto seen = server.Requests().back();
  EXPECT_EQ(seen.Header("X-Api-Key"), "k1");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.Header("X-Trace-Id"), "t");
  // The client must not announce that it waits for an interim answer before sending the body.
  EXPECT_TRUE(seen.Header("Expect").empty());

  // A line break in a value would end the header line, and what follows would be read as another
  // header. A space is not allowed in a name.
  const Headers unsafe[] = {{{"x-api-key", "k\r\nX-Injected: 1"}}, {{"bad name", "v"}}, {{"x-api-key", "k\n"}}};
  for (const auto& headers : unsafe) {
    auto refused = client->Get(context::Background(), server.URL("/"), headers);
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.err, nullptr);
  }
  // Still only the first Post: the refused headers never reached the server.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(Transport, TimeOutAndCancellationEndTheRequest) {
  // The answer is held back for 30 s, so a call that returns sooner was ended by the client's
  // side.
  TestServer server(Terminal(), [](const Seen&) { return Answer{200, "late", 30s}; });
  const auto started = std::chrono::steady_clock::now();
  auto within = [&](std::chrono::seconds limit) { return std::chrono::steady_clock::now() - started < limit; };

  auto timed =
      MutualClient(std::make_shared<RecordingLogger>(), 300ms)->Get(context::Background(), server.URL("/slow"), {});
  EXPECT_EQ(timed.status, 500);
  EXPECT_NE(errors::Text(timed.err).find("timed out"), std::string::npos) << errors::Text(timed.err);

  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancels from a second thread while Post is blocked. Without a wake-up the call would last
  // until the client's own 20 s limit; the bound of 900 ms leaves 600 ms after the cancellation.
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto posted = std::chrono::steady_clock::now();
  auto cancelled = MutualClient()->Post(ctx, server.URL("/slow"), Body::Null(), {});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - posted, 900ms) << "the cancellation wakes the waiting transfer";
  EXPECT_EQ(cancelled.status, 500);
  EXPECT_EQ(errors::Text(cancelled.err), "Post \"" + server.URL("/slow") + "\": context canceled");

  // Here the limit comes from the context and not from the client, and the error text differs
  // accordingly: "context deadline exceeded" where the client's own limit says "timed out".
  auto [deadline, release] = context::WithTimeout(context::Background(), 300ms);
  auto expired = MutualClient()->Get(deadline, server.URL("/slow"), {});
  release();
  EXPECT_EQ(expired.status, 500);
  EXPECT_EQ(errors::Text(expired.err), "Get \"" + server.URL("/slow") + "\": context deadline exceeded");

  // This context was cancelled above, so the call must fail without sending a request.
  const auto before = server.Requests().size();
  auto early = MutualClient()->Get(ctx, server.URL("/slow"), {});
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(server.Requests().size(), before);
  EXPECT_TRUE(within(20s));
}

// Gives `pieces` pieces of 1000 bytes, waiting `pause` before each: a file that arrives slowly.
class SlowReader final : public Reader {
 public:
  SlowReader(int pieces, std::chrono::milliseconds pause) : left_(pieces), pause_(pause) {}
  errors::Result<std::size_t> Read(char* buf, std::size_t size) override {
    // The end is reported at once, without another pause.
    if (left_ == 0) return std::size_t{0};
    --left_;
    std::this_thread::sleep_for(pause_);
    size = std::min<std::size_t>(size, 1000);
    std::fill_n(buf, size, 's');
    return size;
  }

 private:
  int left_;
  std::chrono::milliseconds pause_;
};

// A port that takes connections into its backlog and never reads them.
class DeafPort {
 public:
  // The port is left at zero, so the system picks a free one, and getsockname reads it back. The
  // kernel completes connections into the backlog without an accept, so a client can connect and
  // send until the socket buffers are full.
  DeafPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
  }
  ~DeafPort() { ::close(fd_); }
  // Plain HTTP, because a TLS handshake would already wait for an answer that never comes, and no
  // body would be sent.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/software"; }

 private:
  int fd_;
  int port_ = 0;
};

// A streamed body's time spent waiting on its source counts neither towards the time-out nor
// as a stall; a peer that answers late, or stops taking the body, still ends the request.
TEST(Transport, LimitsOfAStreamedBodyLeaveOutItsSource) {
  TestServer slow_answer(Terminal(), [](const Seen&) { return Answer{200, "late", 30s}; });
  TestServer pong(Terminal(), Pong);
  DeafPort deaf;
  struct Case {
    const char* name;
    std::string url;
    std::function<ReaderPtr()> body;
    std::string failure;  // empty: answered
  };
  // The first source takes 30 times 100 ms, so 3 s against a time-out of 2 s, and must still
  // succeed. The second finishes after 20 ms, and then the answer is late. The third offers 4 GiB,
  // generated as it is read, so that the buffers fill up long before its end.
  const Case cases[] = {
      {"a source slower than the time-out", pong.URL("/v1/software"),
       [] { return std::make_shared<SlowReader>(30, 100ms); }, ""},
      {"a peer that answers after the time-out", slow_answer.URL("/v1/software"),
       [] { return std::make_shared<SlowReader>(2, 10ms); }, "timed out"},
      {"a peer that takes no more of the body", deaf.URL(), [] { return std::make_shared<PatternReader>(1ull << 32); },
       "took no byte of the body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stall limit is shorter than the time-out, so the deaf peer is reported as taking no
    // bytes before the total time runs out.
    auto client = NewClient(std::make_shared<RecordingLogger>(),
                            {Timeout(2s), StallTimeout(1s), CertTLS(P().ca.root().cert_pem, ClientCertificates())});
    auto reply = client->Post(context::Background(), c.url, Body::Stream(c.body()), {});
    if (c.failure.empty()) {
      EXPECT_EQ(reply.status, 200) << errors::Text(reply.err);
      EXPECT_EQ(reply.body, "pong");
    } else {
      EXPECT_EQ(reply.status, 500);
      EXPECT_NE(errors::Text(reply.err).find(c.failure), std::string::npos) << errors::Text(reply.err);
    }
  }
}

TEST(Transport, ProxyEnvironmentIsIgnored) {
  const char* vars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  // If one of these settings were honoured, the call would go to port 9 instead of the test server
  // and fail.
  for (const char* v : vars) setenv(v, "http://127.0.0.1:9", 1);
  TestServer server(Terminal(), Pong);
  auto reply = MutualClient()->Get(context::Background(), server.URL("/heartbeat"), {});
  // The environment belongs to the whole process, so it is cleared before the result is checked
  // and later tests do not see it.
  for (const char* v : vars) unsetenv(v);
  EXPECT_EQ(reply.status, 200) << errors::Text(reply.err);
}

TEST(Transport, FailuresBeforeOrWhileSendingReport500) {
  TestServer server(Terminal(), Pong);
  auto log = std::make_shared<RecordingLogger>();
  auto client = MutualClient(log);

  // Gives 1000 bytes and then an error, so the failure comes in the middle of the body and not
  // before it starts.
  class Failing final : public Reader {
   public:
    errors::Result<std::size_t> Read(char* buf, std::size_t size) override {
      if (sent_) return errors::New("disk gone");
      sent_ = true;
      std::fill_n(buf, std::min<std::size_t>(size, 1000), 'x');
      return std::min<std::size_t>(size, 1000);
    }

   private:
    bool sent_ = false;
  };
  auto failed =
      client->Post(context::Background(), server.URL("/v1/software"), Body::Stream(std::make_shared<Failing>()), {});
  EXPECT_EQ(failed.status, 500);
  // The reader's own error must reach the caller as well as the log.
  EXPECT_NE(errors::Text(failed.err).find("disk gone"), std::string::npos) << errors::Text(failed.err);
  EXPECT_TRUE(log->Has(logger::Level::Error, "encode error: { disk gone }"));
  EXPECT_TRUE(log->Has(logger::Level::Error, "code: [ 500 ]"));

  // In turn: no scheme, a scheme other than HTTP, no host, and a local file, which must not be
  // read.
  for (const char* url : {"not a url", "ftp://127.0.0.1/x", "https://", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    auto bad = client->Put(context::Background(), url, Body::Null(), {});
    EXPECT_EQ(bad.status, 500);
    EXPECT_NE(bad.err, nullptr);
  }
  // Relies on nothing listening on port 9 of this machine.
  auto refused = client->Get(context::Background(), "https://127.0.0.1:9/", {});
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.err, nullptr);
}

TEST(Transport, MultipartUploadStreamsTheFileWithAnEscapedName) {
  // The process id in the name keeps test runs going on at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("kova-tx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "image.bin";
  const std::string image = PatternReader::Expected(700 * 1024);
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is opened for the upload.
  std::ofstream(path, std::ios::binary) << image;

  TestServer server(Terminal(), Pong);
  Form form("MyMultiPartBoundary12345");
  form.AddField("checksum", "abc");
  auto file = OpenFile(path.string());
  ASSERT_TRUE(file.ok()) << errors::Text(file.err());
  // In the file name the quote and the backslash each get a backslash in front, and the CR and LF
  // are dropped: fw"1\2 followed by a line break and .bin is sent as fw\"1\\2.bin. The extra
  // header line is sent exactly as written.
  form.AddFile("updatefile", "fw\"1\\2\r\n.bin", *file, "Content-type: application/octet-stream");
  auto reply = MutualClient()->Post(context::Background(), server.URL("/v1/software"), Body::Stream(form.Finish()),
                                    {{"Content-Type", form.ContentType()}, {"x-api-key", "k"}});
  // The file is read while Post runs, so the directory can go only now; it goes before the checks
  // so that a failed one does not leave it behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(reply.status, 200) << errors::Text(reply.err);
  const auto seen = server.Requests().back();
  EXPECT_EQ(seen.Header("Content-Type"), "multipart/form-data; boundary=MyMultiPartBoundary12345");
  const std::string want =
      "--MyMultiPartBoundary12345\r\nContent-Disposition: form-data; name=\"checksum\"\r\n\r\nabc\r\n"
      "--MyMultiPartBoundary12345\r\nContent-Disposition: form-data; name=\"updatefile\"; "
      "filename=\"fw\\\"1\\\\2.bin\"\r\nContent-type: application/octet-stream\r\n\r\n" +
      image + "\r\n--MyMultiPartBoundary12345--\r\n";
  EXPECT_EQ(seen.body.size(), want.size());
  EXPECT_TRUE(seen.body == want);
}

TEST(Transport, CallsToOneTerminalReuseOneConnection) {
  // The fourth value is true only for "/close" and makes the server end the connection after that
  // answer.
  TestServer server(Terminal(), [](const Seen& s) { return Answer{200, "ok", 0ms, s.target == "/close"}; });
  auto client = MutualClient();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(client->Get(context::Background(), server.URL("/v1/health"), {}).status, 200);
  // Each round uses a new client with equal TLS settings, so reuse here depends on the pool being
  // shared between clients. With the loop above, 105 calls go over one connection.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(MutualClient()->Post(context::Background(), server.URL("/v1/x"), Body::Null(), {}).status, 200);
  }
  EXPECT_EQ(server.Accepts(), 1);
  EXPECT_EQ(server.FullHandshakes(), 1);

  // This answer still travels over the first connection. Only the call after it needs a second
  // one, which raises the accepts to 2 while the full handshakes stay at 1.
  ASSERT_EQ(client->Get(context::Background(), server.URL("/close"), {}).status, 200);
  ASSERT_EQ(client->Get(context::Background(), server.URL("/v1/health"), {}).status, 200);
  EXPECT_EQ(server.Accepts(), 2);
  EXPECT_EQ(server.FullHandshakes(), 1) << "the new connection resumes the TLS session";
}

TEST(Transport, DoSendsTheRequestAsItIs) {
  TestServer server(Terminal(), [](const Seen&) { return Answer{404, "nope", 0ms, false, {{"X-Reason", "gone"}}}; });
  auto response =
      MutualClient()->Do(context::Background(), {"PATCH", server.URL("/thing"), {{"x-custom", "1"}}, Body::Bytes("b")});
  // A 404 is a successful result here: Do reports an error only when there is no response, and it
  // keeps the status, headers and body that Get would drop.
  ASSERT_TRUE(response.ok()) << errors::Text(response.err());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->status_text, "404 Not Found");
  EXPECT_EQ(response->body, "nope");
  const auto seen = server.Requests().back();
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.Header("x-custom"), "1");
  EXPECT_EQ(seen.body, "b");
  bool reason = false;
  // The headers are a list of pairs, not a map, so they are searched one by one; others may stand
  // beside the expected one.
  for (const auto& [n, v] : response->headers) reason = reason || (n == "X-Reason" && v == "gone");
  EXPECT_TRUE(reason);
}

TEST(Transport, KeyPairsMustParseAndMatch) {
  struct Case {
    const char* name;
    std::string cert, key, want_err;
  };
  // An empty text means success. In the last case the key text is valid PEM but holds a
  // certificate, which must be reported as if no key data were there.
  const Case cases[] = {
      {"matching pair", P().client.cert_pem, P().client.key_pem, ""},
      {"key of another certificate", P().client.cert_pem, P().server.key_pem,
       "tls: private key does not match public key"},
      {"certificate text without a certificate", "garbage", P().client.key_pem,
       "tls: failed to find any PEM data in certificate input"},
      {"key text without a key", P().client.cert_pem, P().client.cert_pem,
       "tls: failed to find any PEM data in key input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = X509KeyPair(c.cert, c.key);
    EXPECT_EQ(errors::Text(pair.err()), c.want_err);
  }
}

}  // namespace
}  // namespace kova::transport::http
