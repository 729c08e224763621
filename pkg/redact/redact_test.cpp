#include "pkg/redact/redact.h"

#include <gtest/gtest.h>

namespace kova::redact {
namespace {

struct Login {
  std::string Username;
  std::string Password;
  std::string Name;
};

struct Settings {
  std::string Host;
  int Port = 0;
  Login Main;
  std::shared_ptr<Login> Spare;
  std::vector<Login> Others;
  std::vector<std::string> Password;
  std::optional<std::string> username;
  std::string Address;
};

}  // namespace

template <>
struct FieldTable<Login> {
  struct F {
    std::string_view name;
    std::string Login::*member;
  };
  static constexpr auto kFields =
      std::tuple(F{"Username", &Login::Username}, F{"Password", &Login::Password}, F{"Name", &Login::Name});
};

template <>
struct FieldTable<Settings> {
  template <class M>
  struct F {
    std::string_view name;
    M Settings::*member;
  };
  static constexpr auto kFields = std::tuple(
      F<std::string>{"Host", &Settings::Host}, F<int>{"Port", &Settings::Port}, F<Login>{"Main", &Settings::Main},
      F<std::shared_ptr<Login>>{"Spare", &Settings::Spare}, F<std::vector<Login>>{"Others", &Settings::Others},
      F<std::vector<std::string>>{"Password", &Settings::Password},
      F<std::optional<std::string>>{"username", &Settings::username}, F<std::string>{"Address", &Settings::Address});
};

namespace {

Settings Sample() {
  return Settings{.Host = "db.local",
                  .Port = 27017,
                  .Main = {"admin", "s3cret", "kva"},
                  .Spare = std::make_shared<Login>(Login{"spare", "pw2", "kva_replica"}),
                  .Others = {{"u1", "p1", "n1"}},
                  .Password = {"kept", "as is"},
                  .username = "root",
                  .Address = "mongodb://admin:s3cret@db.local:27017/kva"};
}

TEST(Redactor, CloneAndRedactLeaveTheSourceAlone) {
  Redactor r({"USERNAME", "password", "Password"}, {"address"});
  auto source = Sample();
  Settings twin;
  ASSERT_EQ(r.Clone(source, twin), nullptr);
  r.Redact(twin);

  EXPECT_EQ(twin.Host, "db.local");
  EXPECT_EQ(twin.Port, 27017);
  EXPECT_EQ(twin.Main.Username, "[REDACTED]");
  EXPECT_EQ(twin.Main.Password, "[REDACTED]");
  EXPECT_EQ(twin.Main.Name, "kva");
  ASSERT_NE(twin.Spare, nullptr);
  EXPECT_NE(twin.Spare, source.Spare);
  EXPECT_EQ(twin.Spare->Username, "[REDACTED]");
  EXPECT_EQ(twin.Spare->Name, "kva_replica");
  EXPECT_EQ(twin.Others[0].Password, "[REDACTED]");
  EXPECT_EQ(twin.Password, (std::vector<std::string>{"kept", "as is"}));
  EXPECT_EQ(twin.username, "[REDACTED]");
  EXPECT_EQ(twin.Address, "mongodb://[REDACTED]@db.local:27017/kva");

  auto untouched = Sample();
  EXPECT_EQ(source.Main.Password, untouched.Main.Password);
  EXPECT_EQ(source.Spare->Password, "pw2");
  EXPECT_EQ(source.Others[0].Username, "u1");
  EXPECT_EQ(source.username, "root");
  EXPECT_EQ(source.Address, untouched.Address);
}

TEST(Redactor, EmptySectionsAndNoNames) {
  Redactor r({"password"});
  Settings source = Sample();
  source.Spare = nullptr;
  source.username.reset();
  Settings twin;
  ASSERT_EQ(r.Clone(source, twin), nullptr);
  r.Redact(twin);
  EXPECT_EQ(twin.Spare, nullptr);
  EXPECT_FALSE(twin.username.has_value());
  EXPECT_EQ(twin.Main.Username, "admin");

  Redactor none({});
  Settings kept;
  kept.Host = "keep";
  EXPECT_EQ(none.Clone(source, kept), nullptr);
  EXPECT_EQ(kept.Host, "keep");
  none.Redact(source);
  EXPECT_EQ(source.Main.Password, "s3cret");
}

TEST(Redactor, MaskUserInfo) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"mongodb://localhost:27017", "mongodb://localhost:27017"},
      {"mongodb://u:p@localhost:27017/kva?authSource=admin",
       "mongodb://[REDACTED]@localhost:27017/kva?authSource=admin"},
      {"mongodb://u@h1,h2/db", "mongodb://[REDACTED]@h1,h2/db"},
      {"mongodb://u:p@ss/w@rd@host", "mongodb://[REDACTED]@host"},
      {"user:pw@host", "[REDACTED]@host"},
      {"", ""},
      // An '@' in the options: the hosts stay shown and the password hidden.
      {"mongodb://host:27017/?appName=a@b", "mongodb://host:27017/?appName=a@b"},
      {"mongodb://u:pw@host/kva?authMechanismProperties=SERVICE_NAME:x@y",
       "mongodb://[REDACTED]@host/kva?authMechanismProperties=SERVICE_NAME:x@y"},
      {"mongodb://u:pw@h1:1,h2:2/?replicaSet=rs0&appName=me@site",
       "mongodb://[REDACTED]@h1:1,h2:2/?replicaSet=rs0&appName=me@site"},
      {"mongodb://u:p?ss@host/?w=1", "mongodb://[REDACTED]@host/?w=1"},
      {"mongodb://u:1?s@host", "mongodb://[REDACTED]@host"},
      {"mongodb://[::1]:27017/?x=a@b", "mongodb://[::1]:27017/?x=a@b"},
      {"mongodb://not a uri", "mongodb://[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUserInfo(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kova::redact
