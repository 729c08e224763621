#include "pkg/component/reset_password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/dal/mgo/mocks.h"
#include "pkg/logger/testing.h"

namespace kova::component {
namespace {

using ::testing::_;
using ::testing::NiceMock;

TEST(ResetPasswordComponentTest, EachRequestStoresANewTokenAndOpensThePageWithIt) {
  auto settings = std::make_shared<NiceMock<dal::mgo::MockSystemSettingsRepository>>();
  models::SystemSetting doc;
  doc.ID = "s1";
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
    EXPECT_NE(stored[i].find(token), std::string::npos) << stored[i];
  }
  EXPECT_NE(opened[0], opened[1]);
}

}  // namespace
}  // namespace kova::component
