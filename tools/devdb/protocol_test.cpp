/*
 * Tests the server from the outside, through commands and their reply codes: handshake, SCRAM
 * logins, user management, access rights, forced failures and many parallel clients. Most tests
 * use the fixture's root client to set up users and a second Client to see what those users may
 * do. Two tests send SCRAM messages by hand, because a driver login shows neither the server's
 * first message nor the server's own error code.
 */
#include "tools/devdb/fixture_test.h"

namespace kova::tools::devdb {
namespace {

class ProtocolTest : public DevdbTest {
 protected:
  // The server's first SCRAM message of `mechanism` for the root user.
  std::string ServerFirst(Client& anon, const std::string& mechanism) {
    // The payload is a SCRAM client-first message: "n,," for no channel binding, then the user and
    // a fixed nonce.
    Value start = anon.Cmd("admin", R"({"saslStart": 1, "mechanism": ")" + mechanism +
                                        R"(", "payload": {"$binary": {"base64": ")" +
                                        Base64Encode("n,,n=root,r=clientnonce") + R"(", "subType": "00"}}})");
    EXPECT_EQ(Code(start), 0) << Relaxed(start);
    const Value* payload = start.Get("payload");
    // An empty string instead of a null access lets the caller's ends_with check fail normally.
    return payload ? payload->s : "";
  }
};

TEST_F(ProtocolTest, HelloReportsAOneNodeReplicaSetPrimary) {
  Value r = Cmd(R"({"hello": 1})", "admin");
  EXPECT_TRUE(r.Get("isWritablePrimary")->b);
  EXPECT_EQ(r.Get("setName")->s, "rs0");
  EXPECT_EQ(r.Get("me")->s, server_->address());
  // ASSERT rather than EXPECT, because the next line reads element 0.
  ASSERT_EQ(r.Get("hosts")->doc.size(), 1u);
  EXPECT_EQ(r.Get("hosts")->doc[0].value.s, server_->address());
  EXPECT_GE(r.Get("maxWireVersion")->i, 8);
  EXPECT_EQ(r.Get("logicalSessionTimeoutMinutes")->i, 30);
  EXPECT_TRUE(Cmd(R"({"isMaster": 1})", "admin").Get("ismaster")->b);
}

TEST_F(ProtocolTest, AuthenticatesWithEitherMechanismAndRefusesWrongCredentials) {
  struct Case {
    std::string user, password, mechanism;
    int code;  // 0: authenticated
  } cases[] = {
      {kRoot, kRootPassword, "SCRAM-SHA-256", 0},
      {kRoot, kRootPassword, "SCRAM-SHA-1", 0},
      {kRoot, "wrong", "SCRAM-SHA-256", kDriverAuthFailed},
      {kRoot, "wrong", "SCRAM-SHA-1", kDriverAuthFailed},
      {"nobody", kRootPassword, "SCRAM-SHA-256", kDriverAuthFailed},
  };
  for (const auto& c : cases) {
    // Each case needs its own client, as user, password and mechanism are fixed in its URI. An
    // unknown user must give the same code as a wrong password.
    Client client(Uri(c.user, c.password, "&authMechanism=" + c.mechanism));
    Value r = client.Cmd("kova", R"({"find": "x"})");
    EXPECT_EQ(Code(r), c.code) << c.user << "/" << c.mechanism << ": " << Relaxed(r);
  }
}

TEST_F(ProtocolTest, UsersAreKeyedWithTheGivenIterationCountOrMongoDBsDefaults) {
  struct Case {
    int iterations;  // 0: not given
    // The server's first message ends with the iteration count, so the suffix shows which count
    // the stored keys use.
    std::string sha1, sha256;
  } cases[] = {{kMinScramIterations, ",i=4096", ",i=4096"}, {0, ",i=10000", ",i=15000"}};
  for (const auto& c : cases) {
    Options o;
    o.scram_iterations = c.iterations;
    StartServer(o);
    Client anon("mongodb://" + server_->address() + "/?replicaSet=rs0");
    EXPECT_TRUE(ServerFirst(anon, "SCRAM-SHA-1").ends_with(c.sha1)) << c.iterations;
    EXPECT_TRUE(ServerFirst(anon, "SCRAM-SHA-256").ends_with(c.sha256)) << c.iterations;
    for (const char* mechanism : {"SCRAM-SHA-1", "SCRAM-SHA-256"}) {
      // A real login proves that the keys were derived with the announced count; the text alone
      // would not.
      Client client(Uri(kRoot, kRootPassword, std::string("&authMechanism=") + mechanism));
      EXPECT_EQ(Code(client.Cmd("kova", R"({"find": "x"})")), 0) << c.iterations << " " << mechanism;
    }
  }
}

TEST_F(ProtocolTest, WrongProofGivesAuthenticationFailed) {
  Client anon("mongodb://" + server_->address() + "/?replicaSet=rs0");
  for (const char* mech : {"SCRAM-SHA-1", "SCRAM-SHA-256"}) {
    Value start = anon.Cmd("admin", std::string(R"({"saslStart": 1, "mechanism": ")") + mech +
                                        R"(", "payload": {"$binary": {"base64": ")" +
                                        Base64Encode("n,,n=root,r=clientnonce") + R"(", "subType": "00"}}})");
    ASSERT_EQ(Code(start), 0) << Relaxed(start);
    std::string first = start.Get("payload")->s;
    // The message starts with "r=" and the nonce. In "r=abcde,s=" the comma is at 7, so 7 - 2 = 5
    // characters are taken from offset 2.
    std::string nonce = first.substr(2, first.find(',') - 2);
    // "biws" is "n,," in Base64, repeating the header of the first message. The proof has the
    // right size for its hash, 20 bytes for the 11-character name SCRAM-SHA-1 and 32 for the
    // longer one, so only its content is wrong.
    std::string final_msg =
        "c=biws,r=" + nonce + ",p=" + Base64Encode(std::string(std::string(mech).size() > 11 ? 32 : 20, 'x'));
    Value r = anon.Cmd("admin", R"({"saslContinue": 1, "conversationId": 1, "payload": {"$binary": {"base64": ")" +
                                    Base64Encode(final_msg) + R"(", "subType": "00"}}})");
    EXPECT_EQ(Code(r), 18) << Relaxed(r);
    EXPECT_EQ(r.Get("codeName")->s, "AuthenticationFailed");
  }
}

TEST_F(ProtocolTest, UnauthenticatedClientsMayOnlyHandshake) {
  Client anon("mongodb://" + server_->address() + "/?replicaSet=rs0");
  // ping works without a login, which shows that the insert below is refused for missing rights
  // and not for a broken connection.
  EXPECT_EQ(anon.Cmd("admin", R"({"ping": 1})").Get("ok")->Number(), 1);
  Value r = anon.Cmd("kova", R"({"insert": "x", "documents": [{"a": 1}]})");
  EXPECT_EQ(Code(r), 13);
  EXPECT_EQ(r.Get("codeName")->s, "Unauthorized");
}

TEST_F(ProtocolTest, ManagesUsers) {
  struct Step {
    std::string db, cmd;
    int code;
  } steps[] = {
      {"admin", R"({"createUser": "app", "pwd": "p1", "roles": [{"role": "readWrite", "db": "kova"}]})", 0},
      {"admin", R"({"createUser": "app", "pwd": "p2", "roles": []})", 51003},
      {"admin", R"({"updateUser": "ghost", "pwd": "x"})", 11},
      {"admin", R"({"updateUser": "app", "pwd": "p3"})", 0},
      {"admin", R"({"dropUser": "ghost"})", 11},
  };
  // The steps run in order on one server: the second createUser fails because the first succeeded,
  // and the later updateUser sets the password used below.
  for (const auto& s : steps) {
    Value r = Cmd(s.cmd, s.db);
    EXPECT_EQ(Code(r), s.code) << s.cmd << ": " << Relaxed(r);
    if (s.code) {
      EXPECT_EQ(r.Get("ok")->Number(), 0);
      EXPECT_FALSE(r.Get("errmsg")->s.empty());
      EXPECT_FALSE(r.Get("codeName")->s.empty());
    }
  }
  Value info = Cmd(R"({"usersInfo": "app"})", "admin");
  ASSERT_EQ(info.Get("users")->doc.size(), 1u);
  EXPECT_EQ(info.Get("users")->doc[0].value.Get("user")->s, "app");
  // "p3" works only if updateUser replaced "p1" and the refused createUser changed nothing.
  EXPECT_EQ(Code(Client(Uri("app", "p3")).Cmd("kova", R"({"find": "x"})")), 0);
  EXPECT_EQ(Code(Cmd(R"({"dropUser": "app"})", "admin")), 0);
  EXPECT_EQ(Code(Client(Uri("app", "p3")).Cmd("kova", R"({"find": "x"})")), kDriverAuthFailed);
}

TEST_F(ProtocolTest, RefusesTheNamedCommandOnceWhenAsked) {
  ASSERT_EQ(Code(Cmd(R"({"createUser": "app", "pwd": "pw", "roles": [{"role": "readWrite", "db": "kova"}]})", "admin")),
            0);
  Client app(Uri("app", "pw"));
  EXPECT_EQ(Code(app.Cmd("admin", R"({"devdbFailNext": "insert"})")), 13) << "root only";
  ASSERT_EQ(Code(Cmd(R"({"devdbFailNext": "update", "on": "b", "db": "kova"})", "admin")), 0);
  // With an empty filter and upsert, a successful update of an empty collection leaves one
  // document, so a count of 0 later proves that the refused update did nothing.
  const char* update_a = R"({"update": "a", "updates": [{"q": {}, "u": {"$set": {"x": 1}}, "upsert": true}]})";
  const char* update_b = R"({"update": "b", "updates": [{"q": {}, "u": {"$set": {"x": 1}}, "upsert": true}]})";
  // Neither this call nor the next may use up the prepared failure, because the collection or the
  // database differs.
  EXPECT_EQ(Code(app.Cmd("kova", update_a)), 0) << "another collection";
  EXPECT_EQ(Code(Cmd(update_b, "other")), 0) << "another database";
  EXPECT_EQ(Code(app.Cmd("kova", update_b)), 1);
  EXPECT_EQ(Code(app.Cmd("kova", R"({"count": "b"})")), 0);
  EXPECT_EQ(app.Cmd("kova", R"({"count": "b"})").Get("n")->Number(), 0) << "the refused write did nothing";
  EXPECT_EQ(Code(app.Cmd("kova", update_b)), 0) << "refused once";
}

TEST_F(ProtocolTest, PasswordChangeAffectsOnlyNewAuthentications) {
  ASSERT_EQ(
      Code(Cmd(R"({"createUser": "app", "pwd": "old", "roles": [{"role": "readWrite", "db": "kova"}]})", "admin")), 0);
  Client before(Uri("app", "old"));
  // This insert makes the client log in with the old password before it is changed.
  ASSERT_EQ(Code(before.Cmd("kova", R"({"insert": "x", "documents": [{"a": 1}]})")), 0);
  ASSERT_EQ(Code(Cmd(R"({"updateUser": "app", "pwd": "new"})", "admin")), 0);
  EXPECT_EQ(Code(before.Cmd("kova", R"({"insert": "x", "documents": [{"a": 2}]})")), 0);
  EXPECT_EQ(Code(Client(Uri("app", "old")).Cmd("kova", R"({"find": "x"})")), kDriverAuthFailed);
  EXPECT_EQ(Code(Client(Uri("app", "new")).Cmd("kova", R"({"find": "x"})")), 0);
}

TEST_F(ProtocolTest, ReadOnlyUsersCannotWrite) {
  ASSERT_EQ(Code(Cmd(R"({"createUser": "reader", "pwd": "pw", "roles": [{"role": "read", "db": "kova"}]})", "admin")),
            0);
  Client reader(Uri("reader", "pw"));
  struct Case {
    std::string cmd;
    int code;
  } cases[] = {
      {R"({"find": "users"})", 0},
      {R"({"createIndexes": "users", "indexes": [{"key": {"a": 1}, "name": "a_1"}]})", 13},
      {R"({"insert": "users", "documents": [{"a": 1}]})", 13},
      {R"({"find": "users"})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(reader.Cmd("kova", c.cmd)), c.code) << c.cmd;
  // The role names the database "kova", so even reading is refused in another one.
  EXPECT_EQ(Code(reader.Cmd("other", R"({"find": "users"})")), 13);
}

TEST_F(ProtocolTest, ServesHundredsOfConnectionsAtOnce) {
  constexpr int kThreads = 10, kPerThread = 20;
  // Sized in advance so that the threads need no lock: each fills only its own slots, thread 3 for
  // example 60 to 79. Keeping the clients here also holds all 200 open at the same time.
  std::vector<std::unique_ptr<Client>> clients(kThreads * kPerThread);
  std::vector<std::thread> threads;
  // Threads only count failures; the check itself runs in the main thread after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = t * kPerThread; k < (t + 1) * kPerThread; ++k) {
        clients[static_cast<std::size_t>(k)] = std::make_unique<Client>(Uri(kRoot, kRootPassword));
        std::string insert = R"({"insert": "many", "documents": [{"k": )" + std::to_string(k) + "}]}";
        if (Code(clients[static_cast<std::size_t>(k)]->Cmd("kova", insert)) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto& c : clients) EXPECT_EQ(Code(c->Cmd("kova", R"({"find": "many", "filter": {"k": 7}})")), 0);
  // One document for each client, so a lost insert would show as fewer than 200.
  EXPECT_EQ(Find("many", "{}").size(), clients.size());
}

TEST_F(ProtocolTest, UnknownCommandsAndTransactionsAreRefused) {
  EXPECT_EQ(Code(Cmd(R"({"frobnicate": 1})")), 59);
  // The find itself would be valid; the transaction fields are what gets it refused.
  EXPECT_EQ(Code(Cmd(R"({"find": "x", "startTransaction": true, "autocommit": false, "txnNumber": 1})")), 20);
}

}  // namespace
}  // namespace kova::tools::devdb
