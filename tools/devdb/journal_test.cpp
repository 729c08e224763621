/*
 * Checks that a server started again on the same data directory brings back what the journal
 * recorded. The fixture gives each test its own directory, and Restart swaps the running server
 * for a new one on it, so state can only pass through the disk. The tests cover an orderly restart
 * with a damaged tail, change-stream tokens from before a restart, and a separate server process
 * ended by SIGKILL.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/devdb/fixture_test.h"

namespace kova::tools::devdb {
namespace {

namespace fs = std::filesystem;

class JournalTest : public DevdbTest {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("devdb-journal-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Restart();
  }
  void TearDown() override {
    DevdbTest::TearDown();
    fs::remove_all(dir_);
  }
  void Restart() {
    // Client and old server are gone before the new server opens the directory, so two servers
    // never share one journal.
    client_.reset();
    server_.reset();
    Options o;
    o.dbpath = dir_.string();
    StartServer(o);
  }

  fs::path dir_;
};

TEST_F(JournalTest, DataIndexesAndUsersSurviveARestart) {
  Insert("d", R"([{"_id": 1, "v": "a"}, {"_id": 2, "v": "b"}, {"_id": 3}])");
  // Fifty updates of one document leave many records but a single final state, which gives the
  // compaction at the next start something to shrink.
  for (int k = 0; k < 50; ++k) {
    Cmd(R"({"update": "d", "updates": [{"q": {"_id": 1}, "u": {"$set": {"n": )" + std::to_string(k) + "}}}]}");
  }
  Cmd(R"({"delete": "d", "deletes": [{"q": {"_id": 3}, "limit": 1}]})");
  ASSERT_EQ(Code(Cmd(R"({"createIndexes": "d", "indexes": [{"key": {"v": 1}, "name": "v_1", "unique": true}]})")), 0);
  ASSERT_EQ(Code(Cmd(R"({"createUser": "app", "pwd": "pw", "roles": ["readWrite"]})", "kova")), 0);
  Insert("gone", R"([{"_id": 1}])");
  Cmd(R"({"drop": "gone"})");
  // Measured before the torn tail goes in, so the tail cannot help the size check at the end. The
  // tail announces a body of 0x30, or 48, bytes, but only four follow, so Read stops there. Its
  // length of 8 is passed explicitly because the literal contains zero bytes.
  auto size_before = fs::file_size(dir_ / "journal");
  { std::ofstream(dir_ / "journal", std::ios::app | std::ios::binary) << std::string_view("\x30\x00\x00\x00torn", 8); }

  Restart();
  EXPECT_EQ(Relaxed(Find("d", "{}")[0]), R"({ "_id" : 1, "v" : "a", "n" : 49 })");
  EXPECT_EQ(FindIds("d", "{}").size(), 2u);
  EXPECT_TRUE(Find("gone", "{}").empty());
  // "v": "a" already belongs to _id 1, so the insert fails only if the unique index came back too.
  Value dup = Cmd(R"({"insert": "d", "documents": [{"_id": 9, "v": "a"}]})");
  ASSERT_NE(dup.Get("writeErrors"), nullptr);
  EXPECT_EQ(Code(Client("mongodb://app:pw@" + server_->address() + "/?replicaSet=rs0&authSource=kova")
                     .Cmd("kova", R"({"find": "d"})")),
            0);
  EXPECT_LT(fs::file_size(dir_ / "journal"), size_before);  // compacted at start
}

// The events of a change-stream reply, first batch or next.
std::vector<Value> Events(const Value& reply) {
  std::vector<Value> out;
  const Value* cursor = reply.Get("cursor");
  const Value* batch = cursor ? cursor->Get("firstBatch") : nullptr;
  if (cursor && !batch) batch = cursor->Get("nextBatch");
  if (batch) {
    for (const auto& e : batch->doc) out.push_back(e.value);
  }
  return out;
}

std::string Resume(const Value& token) {
  return R"({"aggregate": "cs", "cursor": {}, "pipeline": [{"$changeStream": {"resumeAfter": )" + Relaxed(token) +
         "}}]}";
}

TEST_F(JournalTest, ChangeStreamTokensStayOrderedAcrossRestartsOrAreRefused) {
  Value open = Cmd(R"({"aggregate": "cs", "cursor": {}, "pipeline": [{"$changeStream": {}}]})");
  ASSERT_EQ(Code(open), 0) << Relaxed(open);
  Insert("cs", R"([{"_id": 1}, {"_id": 2}])");
  std::string more = R"({"getMore": {"$numberLong": ")" + std::to_string(open.Get("cursor")->Get("id")->i) +
                     R"("}, "collection": "cs", "maxTimeMS": 2000})";
  std::vector<Value> before = Events(Cmd(more));
  ASSERT_EQ(before.size(), 2u);
  // Two tokens with different fates: one event follows `early`, while nothing follows `last`.
  Value early = *before[0].Get("_id");
  Value last = *before[1].Get("_id");
  auto last_time = static_cast<std::uint32_t>(before[1].Get("clusterTime")->i);

  Restart();
  Insert("cs", R"([{"_id": 3}])");
  // Resuming after the final event skips nothing, so this works although the restart dropped the
  // earlier events.
  Value resumed = Cmd(Resume(last));
  std::vector<Value> after = Events(resumed);
  ASSERT_EQ(after.size(), 1u) << Relaxed(resumed);
  EXPECT_EQ(after[0].Get("documentKey")->Get("_id")->i, 3);
  EXPECT_GT(static_cast<std::uint32_t>(after[0].Get("clusterTime")->i), last_time);  // numbering went on
  Value newest = *after[0].Get("_id");

  Value forged = Value::Document();
  // Only the 16 characters after the first two change, 2 + 16 = 18, so the token keeps its length
  // and shape but sorts past the real ones.
  forged.Set("_data", Value::Str("82" + std::string(16, 'F') + last.Get("_data")->s.substr(18)));
  struct Case {
    std::string name;
    Value token;
    int code;
  } cases[] = {
      {"from the history the restart lost", early, 286},
      {"from beyond the last event", forged, 286},
      {"from the present", newest, 0},
  };
  // `early` is refused because the event for _id 2 came after it and can no longer be replayed; an
  // error is better than a silent gap.
  for (const auto& c : cases) {
    Value r = Cmd(Resume(c.token));
    EXPECT_EQ(Code(r), c.code) << c.name << ": " << Relaxed(r);
    if (c.code) {
      EXPECT_EQ(r.Get("codeName")->s, "ChangeStreamHistoryLost") << c.name;
    }
  }

  client_.reset();
  server_.reset();
  StartServer(Options{});  // another run without the data directory
  Insert("cs", R"([{"_id": 1}, {"_id": 2}, {"_id": 3}, {"_id": 4}])");
  for (const Value& token : {early, newest}) EXPECT_EQ(Code(Cmd(Resume(token))), 286) << Relaxed(token);
}

// Runs the kova-devdb program beside this test and reads the address it prints.
struct Process {
  pid_t pid = -1;
  std::string address;

  Process(const std::string& dbpath) {
    // The program is looked up next to the test binary, so the working directory does not matter.
    std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "kova-devdb").string();
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(exe.c_str(), exe.c_str(), "--port", "0", "--dbpath", dbpath.c_str(), "--root-user", "root",
              "--root-password", "r00t-pw", "--log-level", "error", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // instead of a hang, and the address stays empty.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto at = line.rfind(' ');
    address = at == std::string::npos ? "" : line.substr(at + 1);
  }
  // SIGKILL cannot be caught, so no shutdown code runs in the child. Waiting for it makes sure the
  // process is gone before another server opens the directory.
  void Kill() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(JournalTest, AcknowledgedWritesSurviveAKill) {
  // The fixture's own server must let go of the directory before the child process uses it.
  client_.reset();
  server_.reset();
  Process first(dir_.string());
  ASSERT_FALSE(first.address.empty());
  {
    Client c("mongodb://root:r00t-pw@" + first.address + "/?replicaSet=rs0&authSource=admin");
    for (int k = 0; k < 200; ++k) {
      Value r = c.Cmd("kova", R"({"insert": "crash", "documents": [{"_id": )" + std::to_string(k) + "}]}");
      ASSERT_EQ(Code(r), 0) << Relaxed(r);
    }
    ASSERT_EQ(Code(c.Cmd("kova",
                         R"({"update": "crash", "updates": [{"q": {}, "u": {"$set": {"ok": true}}, "multi": true}]})")),
              0);
    ASSERT_EQ(Code(c.Cmd("kova", R"({"delete": "crash", "deletes": [{"q": {"_id": 0}, "limit": 1}]})")), 0);
    first.Kill();
  }
  Restart();
  // 200 inserts less the deleted _id 0 leave 199, and each must also carry the later update.
  EXPECT_EQ(FindIds("crash", R"({"ok": true})").size(), 199u);
  EXPECT_TRUE(Find("crash", R"({"_id": 0})").empty());
}

}  // namespace
}  // namespace kova::tools::devdb
