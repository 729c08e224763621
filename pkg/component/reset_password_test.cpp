/*
 * Checks the reset tokens against a mocked settings repository and an opener that records
 * addresses instead of opening them. Both callbacks append to lists, whose entries with the same
 * index belong to one request and are compared after both requests have run. A second test fixes
 * the text form of TokenDigest.
 */
#include "pkg/component/reset_password.h"
#include "pkg/component/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/dal/mgo/mocks_settings.h"
#include "pkg/logger/testing.h"

namespace kova::component {
namespace {

using ::testing::_;
using ::testing::NiceMock;

TEST(ResetPasswordComponentTest, EachRequestStoresANewTokensDigestAndOpensThePageWithTheToken) {
  auto settings = std::make_shared<NiceMock<dal::mgo::MockSystemSettingsRepository>>();
  models::SystemSetting doc;
  doc.ID = "s1";
  // FindOne has to return a document, as without one the request ends with SettingsNotFound before
  // a token is made.
  ON_CALL(*settings, FindOne(_, _, _)).WillByDefault([&](auto&&...) {
    return errors::Result<std::optional<models::SystemSetting>>(std::optional(doc));
  });
  std::vector<std::string> stored, opened;
  EXPECT_CALL(*settings, UpdateOne(_, _, _)).Times(2).WillRepeatedly([&](auto&&, auto&&, const dal::mgo::Update& u) {
    stored.push_back(u.BsonD().RelaxedJson());
    return errors::error();
  });
  ResetPasswordComponent reset(
      settings,
      [&](const std::string& url) {
        opened.push_back(url);
        return errors::error();
      },
      ResetPasswordAddress("5000"), std::make_shared<logger::RecordingLogger>());
  auto ctx = context::Background();
  ASSERT_EQ(reset.ProvideResetPassword(ctx), nullptr);
  ASSERT_EQ(reset.ProvideResetPassword(ctx), nullptr);
  ASSERT_EQ(opened.size(), 2u);
  std::string prefix = "http://localhost:5000/#/resetPassword/";
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(opened[i].rfind(prefix, 0), 0u) << opened[i];
    std::string token = opened[i].substr(prefix.size());
    EXPECT_EQ(token.size(), kResetTokenLength);
    EXPECT_NE(stored[i].find("inner.resetPasswordToken"), std::string::npos) << stored[i];
    EXPECT_EQ(stored[i].find(token), std::string::npos) << "the token itself is not stored: " << stored[i];
    auto digest = TokenDigest(token);
    ASSERT_TRUE(digest.ok());
    EXPECT_NE(stored[i].find(*digest), std::string::npos) << stored[i];
  }
  EXPECT_NE(opened[0], opened[1]);
}

// Stored digests are matched by comparing this text, so a change of algorithm, letter case or
// encoding would leave the ones already stored without a match.
TEST(TokenDigest, IsTheHexSha256OfTheText) {
  auto empty = TokenDigest("");
  auto abc = TokenDigest("abc");
  ASSERT_TRUE(empty.ok() && abc.ok());
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kova::component
