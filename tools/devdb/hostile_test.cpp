// devdb under clients that misbehave: it must keep serving the others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "tools/devdb/fixture_test.h"

namespace kova::tools::devdb {
namespace {

using namespace std::chrono_literals;

// Appends the low byte first, as BSON and the wire protocol require: 48000000 is 0x02DC6C00 and
// becomes 00 6C DC 02.
void PutI32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// A document {"a": {"a": ... {}}} nested `depth` levels, built without recursion.
std::string Nested(std::size_t depth) {
  // The innermost document is empty: four length bytes holding 5, then the terminator. The
  // explicit size keeps the zero bytes, which would otherwise end the string.
  std::string doc = std::string("\x05\0\0\0\0", 5);
  for (std::size_t k = 1; k < depth; ++k) {
    std::string outer;
    // Length field, element header (type, "a", zero byte), inner document and terminator. Each
    // level adds 8 bytes, so depth 2 gives 13 and depth 12000 gives 95997.
    PutI32(outer, static_cast<std::uint32_t>(4 + 3 + doc.size() + 1));
    // The literal is split because "a" is a hex digit and would be read as part of the \x03
    // escape.
    outer += std::string(
        "\x03"
        "a\0",
        3);
    outer += doc;
    outer += '\0';
    doc = std::move(outer);
  }
  return doc;
}

// An OP_MSG carrying `body`.
std::string Message(const std::string& body) {
  std::string out;
  // The length counts itself: a 16-byte header, 4 bytes of flags, 1 byte of section kind and the
  // body. An empty 5-byte document gives 26.
  PutI32(out, static_cast<std::uint32_t>(16 + 4 + 1 + body.size()));
  PutI32(out, 1);
  PutI32(out, 0);
  PutI32(out, 2013);
  PutI32(out, 0);
  out += '\0';
  out += body;
  return out;
}

// A plain TCP connection to the server.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // A failure is only recorded, not thrown. Success means the kernel finished the handshake,
    // which can happen before the server accepts the connection.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the whole test process. A partial send counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True when the server closes the connection within `limit`.
  bool Closed(std::chrono::milliseconds limit) {
    // The timeout applies to each recv, so arriving data starts the wait anew. A limit of 100 ms
    // becomes 0 s and 100000 us; a limit of zero would wait without end.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
      // Other errors, the timeout among them, mean no close was seen.
      if (r < 0) return false;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::size_t ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  // The second field of statm counts resident pages. The product is formed before the shift: 25600
  // pages of 4096 bytes give 100 MiB.
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) >> 20;
}

class HostileTest : public DevdbTest {
 protected:
  int Port() const { return server_->port(); }
  bool StillServes() { return Code(Cmd(R"({"insert": "ok", "documents": [{"a": 1}]})")) == 0; }
};

TEST_F(HostileTest, DeeplyNestedMessagesAreRefused) {
  Raw deep(Port());
  ASSERT_TRUE(deep.Send(Message(Nested(12000))));
  EXPECT_TRUE(deep.Closed(5s));
  EXPECT_TRUE(StillServes());

  // Depth counts the outermost document, so depth 1 inserts an empty one. Going through the driver
  // tests the storage limit, while the raw message above tests the reading of the wire.
  auto insert = [&](std::size_t depth) {
    Value doc = Value::Document();
    for (std::size_t k = 1; k < depth; ++k) {
      Value outer = Value::Document();
      outer.Set("a", std::move(doc));
      doc = std::move(outer);
    }
    Value docs = Value::Array();
    docs.Push(std::move(doc));
    Value cmd = Value::Document();
    cmd.Set("insert", Value::Str("n"));
    cmd.Set("documents", std::move(docs));
    return client_->Cmd("kova", cmd);
  };
  Value r = insert(kMaxStoredDepth);
  EXPECT_EQ(Code(r), 0) << "a document nested as deep as MongoDB stores is kept";
  EXPECT_EQ(r.Get("writeErrors"), nullptr);
  r = insert(kMaxStoredDepth + 1);
  ASSERT_NE(r.Get("writeErrors"), nullptr) << "one level more is refused";
  // The refusal is reported for the single document, with the code that CodeName calls Overflow.
  EXPECT_EQ(r.Get("writeErrors")->doc[0].value.Get("code")->i, 15);
}

TEST_F(HostileTest, DeclaredLengthsReserveNothing) {
  std::size_t before = ResidentMiB();
  std::vector<std::unique_ptr<Raw>> liars;
  std::string head;
  PutI32(head, 48000000);
  // Completes the 16-byte header after the length. Each connection then sends 1000 bytes of the
  // declared 48000000; reserving the full size for all 20 would take about 915 MiB, far above the
  // 100 allowed below.
  head += std::string(12, '\0');
  for (int k = 0; k < 20; ++k) {
    liars.push_back(std::make_unique<Raw>(Port()));
    ASSERT_TRUE(liars.back()->Send(head + std::string(1000, 'x')));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(ResidentMiB(), before + 100) << "20 connections declaring 48 MB";
  EXPECT_TRUE(StillServes());
}

TEST_F(HostileTest, ConnectionsAreBoundedAndIdleStrangersDropped) {
  server_.reset();
  Options o;
  o.max_connections = 8;
  o.idle_unauthenticated_sec = 1;
  StartServer(o);
  ASSERT_TRUE(StillServes());
  std::vector<std::unique_ptr<Raw>> many;
  for (int k = 0; k < 20; ++k) many.push_back(std::make_unique<Raw>(Port()));
  int refused = 0;
  // Connections that were let in use up their full 100 ms. With at most 8 of them that is about
  // 0.8 s, still below the idle limit of 1 s, so idle drops are not counted as refusals.
  for (auto& c : many) refused += c->Closed(100ms) ? 1 : 0;
  // 20 attempts against 8 places leave at least 12 refused, and more when the signed-in client
  // holds a place.
  EXPECT_GE(refused, 12) << "past the bound connections are closed at once";
  EXPECT_TRUE(StillServes());
  for (auto& c : many) EXPECT_TRUE(c->Closed(3s)) << "idle without signing in";
  many.clear();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(StillServes()) << "a signed-in client may stay idle";
}

TEST_F(HostileTest, RunningOutOfFilesDoesNotSpin) {
  const int port = Port();  // nothing below may need a descriptor while the limit is low
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free descriptor number. If that is 12, the limit becomes 13 and just
  // one more descriptor can be opened; Raw takes it, leaving none for the server's accept.
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe) + 1;  // room for the client's socket only
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  rusage start{};
  getrusage(RUSAGE_SELF, &start);
  {
    Raw waiting(port);
    std::this_thread::sleep_for(1s);
  }
  rusage end{};
  // RUSAGE_SELF covers all threads of the process, so the server's accept loop is measured too. A
  // busy loop would use up most of the one-second sleep.
  getrusage(RUSAGE_SELF, &end);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(end) - cpu(start), 300ms) << "the accept loop waits instead of spinning";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(StillServes());
}

}  // namespace
}  // namespace kova::tools::devdb
