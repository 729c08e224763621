// Requests and handlers that must not end the process, and heads that are refused.
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/write.hpp>

#include "pkg/api/server/listener_testing.h"
#include "pkg/logger/testing.h"

namespace kova::api::server {
namespace {

using namespace listener_testing;

// The exact body expected of /api/version, both in the table's 200 rows and in the request that
// follows each case.
const std::string kVersion = R"({"version":"v1.18.0"})";

// Sends one more ordinary request after a case, so that a dead process or a stopped listener fails
// beside the case that caused it.
void ExpectStillServing(int port) {
  auto res = Raw(port, "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), kVersion);
}

// One row: the raw bytes sent and the answer they must get. Some rows are served or redirected, to
// mark where refusal begins.
struct Refused {
  std::string name;
  std::string bytes;
  int status;
  std::string location;  // for 301
  // True where the server must end the connection after its answer. After a refused head or broken
  // framing, the start of a next request can't be told; the HTTP/1.0 row closes because that
  // version does so by default.
  bool closed;
};

TEST(Listener, NoRequestEndsTheProcess) {
  // Long enough to pass 65536 bytes either way: the line takes 65543 bytes with this as the value
  // of X-Big and 65539 with it as the name.
  const std::string big(65534, 'a');
  // Has no blank line yet, so that a row can add a field. The gzip row puts it, completed, behind
  // a body whose end is unknown, where the close must keep it from being served as a second
  // request.
  const std::string get = "GET /api/version HTTP/1.1\r\nHost: x\r\n";
  // In the redirect rows a "%" that begins no valid escape comes back as "%25", so "?%zz" turns
  // into "?%25zz". The doubled slash is what causes the redirect.
  const Refused cases[] = {
      {"header_value_64k", get + "X-Big: " + big + "\r\n\r\n", 431, "", true},
      {"header_name_64k", get + big + ": 1\r\n\r\n", 431, "", true},
      {"target_70k", "GET //" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431, "", true},
      {"bad_escape_in_redirect_query", "GET //api/version?%zz HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/api/version?%25zz",
       false},
      {"cut_escape_in_redirect_query", "GET //api/version?% HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/api/version?%25",
       false},
      {"clean_root", "GET // HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/", false},
      {"absolute_form_served_by_path", "GET http://x/api/version HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", false},
      {"absolute_form_other_scheme", "GET ftp://x/api/version HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"asterisk_form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"authority_form", "CONNECT x:443 HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"http11_without_host", "GET /api/version HTTP/1.1\r\n\r\n", 400, "", true},
      {"http10_without_host", "GET /api/version HTTP/1.0\r\n\r\n", 200, "", true},
      {"lower_case_method", "get /api/version HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"method_with_digit", "GET1 /api/version HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"transfer_encoding_not_chunked",
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc" + get + "\r\n", 400, "", true},
      {"chunked_not_last", "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       400, "", true},
      {"chunked_and_length",
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400,
       "", true},
      {"malformed_chunk", "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", 400,
       "", true},
      {"malformed_streamed_chunk",
       "POST /api/users/import HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcdeXX\r\n", 400, "",
       true},
  };
  // One server takes all the rows, so damage done by one would also show in those after it.
  Running run(Plain());
  for (const auto& c : cases) {
    bool closed = false;
    // Only rows that expect a close ask for it to be reported; for the others `closed` stays
    // false, which is the value their row holds.
    auto res = Raw(run.server->Port(), c.bytes, c.closed ? &closed : nullptr);
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    if (c.status == 301) {
      EXPECT_EQ(res[bhttp::field::location], c.location) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(res.body(), kVersion) << c.name;
    }
    EXPECT_EQ(closed, c.closed) << c.name;
    ExpectStillServing(run.server->Port());
  }
}

// Each handler leaves an answer that can't be sent as it stands, or throws. All must end in the
// same plain 500, with one error logged and nothing of the handler's own output sent.
TEST(Listener, NoHandlerEndsTheProcess) {
  auto log = std::make_shared<logger::RecordingLogger>();
  auto router = TestRouter();
  // Makes a handler that sets only a status. The inner lambda copies `s`, since it runs long after
  // this call has returned.
  auto status = [](int s) { return [s](http::ResponseWriter& w, http::Request&) { w.WriteHeader(s); }; };
  // 1000, -1 and 99 are no three-digit status codes; 101 is one, but announces a protocol switch
  // that these handlers never carry out.
  const std::pair<std::string, http::HandlerFn> faults[] = {
      {"/status1000", status(1000)},
      {"/status-1", status(-1)},
      {"/status99", status(99)},
      {"/status101", status(101)},
      {"/header70k", [](http::ResponseWriter& w, http::Request&) { w.Header().Set("X-Big", std::string(70000, 'a')); }},
      {"/header_line_break",
       [](http::ResponseWriter& w, http::Request&) { w.Header().Set("X-A", "1\r\nSet-Cookie: session_token=x"); }},
      {"/header_name", [](http::ResponseWriter& w, http::Request&) { w.Header().Set("X A", "1"); }},
      {"/throws", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); }},
      {"/throws_int",
       [](http::ResponseWriter& w, http::Request&) {
         // Succeeds although the answer later becomes a 500: the body check below shows that
         // "half" was held back and then discarded.
         EXPECT_EQ(w.Write("half"), nullptr);
         // An int is no std::exception, so a catch of that type alone would let it through.
         throw 7;
       }},
  };
  for (const auto& [path, fn] : faults) router->Handle(path, http::HandlerFunc(fn));
  Options o;
  o.logger = log;
  Running run(NewServer("127.0.0.1:0", Chained(router), o));
  for (const auto& [path, fn] : faults) {
    auto res = Raw(run.server->Port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(res.result_int(), 500) << path;
    EXPECT_EQ(res.body(), "500 Internal Server Error") << path;
    // Set-Cookie would turn up here if the line break inside X-A were written out unchanged.
    EXPECT_EQ(res.count("X-Big") + res.count("X-A") + res.count(bhttp::field::set_cookie), 0u) << path;
    ExpectStillServing(run.server->Port());
  }
  // Nine faults, nine errors: the ordinary requests sent in between must log none.
  EXPECT_EQ(log->Messages(logger::Level::Error).size(), std::size(faults));
  EXPECT_EQ(log->Count(logger::Level::Error, "handler threw: boom"), 1u);
}

// Reads the raw answer head (up to the blank line) and whatever follows within `wait`.
std::string RawHead(tcp::socket& s, std::string& rest) {
  std::string got;
  char buf[4096];
  // The head may arrive in pieces, so the whole text is searched again after each read. A
  // connection that ends early makes read_some throw rather than loop forever.
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = s.read_some(asio::buffer(buf));
    got.append(buf, n);
  }
  auto end = got.find("\r\n\r\n") + 4;
  // Holds only what came in the same reads as the head; nothing more is waited for. A body that
  // arrived later would upset the GET that follows on this connection.
  rest = got.substr(end);
  return got.substr(0, end);
}

// Sends HEAD and then GET for each path over one connection. HEAD must state a length without
// sending a body, and the GET proves that the stream is still in step.
TEST(Listener, HeadCarriesTheLengthOfGet) {
  auto router = TestRouter();
  router
      ->Handle("/page",
               http::HandlerFunc([](http::ResponseWriter& w, http::Request&) { EXPECT_EQ(w.Write("hello"), nullptr); }))
      .Methods({"GET", "HEAD"});
  // As a file server does: the length is declared, the bytes are sent for GET only.
  router
      ->Handle("/file", http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) {
                 w.Header().Set("Content-Length", "11");
                 w.WriteHeader(200);
                 if (r.method != "HEAD") {
                   EXPECT_EQ(w.Write("hello world"), nullptr);
                 }
               }))
      .Methods({"GET", "HEAD"});
  // A declared length that is no number is not passed on.
  router
      ->Handle("/odd", http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
                 // Two numbers in one field give no usable length. As the handler writes nothing,
                 // the answer must say 0 instead.
                 w.Header().Set("Content-Length", "11, 12");
                 w.WriteHeader(200);
               }))
      .Methods({"GET", "HEAD"});
  Running run(NewServer("127.0.0.1:0", Chained(router)));
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), run.server->Port()));
  // `length` is what HEAD must state and `body` what GET must return. For /page no length is
  // declared, so the 5 has to come from counting the "hello" written.
  struct Case {
    const char* path;
    const char* length;
    const char* body;
  } cases[] = {{"/page", "5", "hello"}, {"/file", "11", "hello world"}, {"/odd", "0", ""}};
  for (const auto& c : cases) {
    asio::write(s, asio::buffer("HEAD " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string rest;
    auto head = RawHead(s, rest);
    // The line break is part of the search, so that a 5 can't match the start of 50, nor 11 the
    // start of "11, 12".
    EXPECT_NE(head.find("Content-Length: " + std::string(c.length) + "\r\n"), std::string::npos) << c.path << head;
    // Searches again from one character past the first hit; a second field would leave the length
    // open to two readings.
    EXPECT_EQ(head.find("Content-Length", head.find("Content-Length") + 1), std::string::npos) << "one length";
    EXPECT_EQ(rest, "") << c.path;
    // The connection goes on: no body followed the head.
    asio::write(s, asio::buffer("GET " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    beast::error_code ec;
    // Stray body bytes from the HEAD would stand where this answer's status line belongs and make
    // the read fail.
    EXPECT_EQ(Read(s, ec).body(), c.body) << c.path << ": " << ec.message();
  }
}

}  // namespace
}  // namespace kova::api::server
