/*
 * Pins down the payload behaviour that goes beyond plain fields: blanks dropped from user IDs on
 * writing, the passphrase length check, the capture status and result codes, and JSON decoding.
 * Most tests run a table of cases through one record and print the failing input. ASSERT guards
 * the steps whose result is used afterwards, while EXPECT lets the remaining cases run.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/api/models/models.h"

namespace kova::api::models {
namespace {

TEST(CreateUserRequestJson, BlanksLeaveTheUserIDOfTheCopyOnly) {
  struct Case {
    const char* id;
    const char* written;
  };
  // Spaces go wherever they stand, so " a b  c " becomes "abc" and three spaces become "". A tab
  // is not dropped: it stays and is written as the JSON escape, a backslash and a t.
  const Case cases[] = {{" a b  c ", "abc"}, {"a\tb", "a\\tb"}, {"", ""}, {"   ", ""}};
  for (const auto& c : cases) {
    CreateUserRequest r;
    r.UserID = c.id;
    auto text = r.MarshalJSON();
    ASSERT_TRUE(text.ok());
    // The closing quote belongs to the search text, so a blank left at the end of the ID would
    // fail the test.
    EXPECT_NE(text->find(std::string(R"("userID":")") + c.written + "\""), std::string::npos) << *text;
    // Writing must not alter the request itself; the blanks are removed from a copy.
    EXPECT_EQ(r.UserID, c.id);
  }
}

TEST(UpdateUserRequestJson, BlanksLeaveTheUserIDOfTheRequestToo) {
  UpdateUserRequest with;
  // Becomes "007": inner and outer blanks go, but the leading zeros stay because the ID is text,
  // not a number.
  with.UserID = " 0 07 ";
  auto text = with.MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("userID":"007")"), std::string::npos);
  // Unlike CreateUserRequest, this request is changed by its own MarshalJSON, so code that reads
  // UserID afterwards sees the stripped ID.
  EXPECT_EQ(with.UserID, "007");

  UpdateUserRequest without;
  text = without.MarshalJSON();
  ASSERT_TRUE(text.ok());
  // An ID that was not set must leave no key at all, since "userID":"" would read as an ID that
  // was sent empty.
  EXPECT_EQ(text->find("userID"), std::string::npos);
}

TEST(InputSetSystemSettingsRequest, PassphraseCountsBytes) {
  struct Case {
    std::optional<std::string> passphrase;
    bool empty;
  };
  std::string three_byte_letters;
  for (int i = 0; i < 20; ++i) three_byte_letters += "\xE2\x82\xAC";  // 20 letters, 60 bytes
  // "Empty" here also covers too long: 50 bytes still count as a passphrase and 51 do not. The 20
  // three-byte letters make 60 bytes and are refused, though a count of letters would let them
  // through.
  const Case cases[] = {
      {std::nullopt, true},      {"", true}, {"x", false}, {std::string(50, 'p'), false}, {std::string(51, 'p'), true},
      {three_byte_letters, true}};
  for (const auto& c : cases) {
    InputSetSystemSettingsRequest r;
    r.Passphrase = c.passphrase;
    EXPECT_EQ(r.IsPassphraseEmpty(), c.empty) << r.Passphrase.value_or("(absent)");
  }
}

TEST(CaptureStatus, OnlyTheFiveKnownStatuses) {
  for (const char* ok :
       {"Success", "CaptureFailed", "DuplicateUserFound", "VerificationFailed", "LivenessDetectionFailed"}) {
    EXPECT_EQ(CaptureStatus(ok).IsValid(), nullptr) << ok;
  }
  // The match is exact: case matters, and a trailing blank is not trimmed.
  for (const char* bad : {"success", "", "Success "}) {
    EXPECT_TRUE(errors::IsCause(CaptureStatus(bad).IsValid(), {errors::cause::CaptureStatusNotFound})) << bad;
  }
}

TEST(OnCaptureResult, ResultCodes) {
  struct Case {
    std::int64_t code;
    bool success, duplicate, failure, undefined;
  };
  // Exactly one flag is true in each row. 11071010 lies between the duplicate and failure codes
  // yet is undefined, so the codes are matched one by one, not as a range.
  const Case cases[] = {{0, true, false, false, false},
                        {11071009, false, true, false, false},
                        {11071012, false, false, true, false},
                        {-5, false, false, false, true},
                        {11071010, false, false, false, true}};
  for (const auto& c : cases) {
    OnCaptureResult r;
    r.Result = CaptureResult{c.code};
    EXPECT_EQ(String(r.Result), std::to_string(c.code));
    EXPECT_EQ(r.IsSuccess(), c.success) << c.code;
    EXPECT_EQ(r.IsDuplicate(), c.duplicate) << c.code;
    auto [failed, failure] = r.IsFailure();
    EXPECT_EQ(failed, c.failure) << c.code;
    // The error must accompany a failure and be missing otherwise, so both halves of the pair are
    // compared with the same flag.
    EXPECT_EQ(errors::IsCause(failure, {errors::cause::CaptureBiometricsFailed}), c.failure) << c.code;
    auto [undefined, why] = r.IsUndefined();
    EXPECT_EQ(undefined, c.undefined) << c.code;
    // For -5 the text contains "{-5}"; for a defined code there is no error and its text is empty.
    EXPECT_EQ(errors::Text(why),
              c.undefined ? "capture biometrics result code: {" + std::to_string(c.code) + "} is undefined" : "");
  }
}

// Decoding: sections left out stay absent, lists and the full unsigned range come through.
TEST(PayloadDecoding, RoundTrips) {
  BulkConfigApplyRequest bulk;
  ASSERT_EQ(rec::FromJson(R"({"deviceIds":["d1","d2"],"volume":{"soundVolume":4}})", bulk), nullptr);
  EXPECT_EQ(bulk.VolumeConfig->SoundVolume, 4);
  EXPECT_FALSE(bulk.DisplayConfig || bulk.LanguageConfig || bulk.FakeEyeDetectionConfig || bulk.DateTimeConfig ||
               bulk.WiegandConfig);

  // The masks are 2^64-1 and 2^63, both above the largest signed 64-bit number, so a detour
  // through a signed integer or a double would show up here.
  const std::string format =
      R"({"name":"64","totalBits":64,"cardIDStart":0,"cardIDLen":0,"facilityCodeStart":0,"facilityCodeLen":0,)"
      R"("parityChecks":[{"parityType":"odd","parityBit":0,"parityStart":0,"parityEnd":63,)"
      R"("parityMask":18446744073709551615},{"parityType":"even","parityBit":1,"parityStart":1,"parityEnd":2,)"
      R"("parityMask":9223372036854775808}]})";
  CreateWiegandInSettingsRequest w;
  ASSERT_EQ(rec::FromJson(format, w), nullptr);
  EXPECT_EQ(w.ParityChecks.at(0).ParityMask, 18446744073709551615ull);
  // Compares whole texts, so the order of keys counts as well as the values.
  EXPECT_EQ(*rec::ToJson(w), format);

  UpdateUsersRequest many;
  ASSERT_EQ(rec::FromJson(R"([{"id":"u1","userID":"a"},{"id":"u2","status":"active"}])", many), nullptr);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[1].Status, "active");
  // The second element has no userID, and it must not inherit "a" from the first.
  EXPECT_FALSE(many[1].UserID);

  OnUserDeletedRequest deleted;
  ASSERT_EQ(rec::FromJson(R"(["007","008"])", deleted), nullptr);
  EXPECT_EQ(deleted, (OnUserDeletedRequest{"007", "008"}));

  OnUserAddedRequest added;
  ASSERT_EQ(rec::FromJson(R"({"userID":"007","cards":[{"cardID":5}],"enrollTimestamp":17})", added), nullptr);
  // The JSON has no "user" object: the user's keys stand at the top level and still land in
  // added.User.
  EXPECT_EQ(added.User.UserID, "007");
  EXPECT_EQ(added.User.Cards.at(0).CardID, 5u);
  EXPECT_EQ(added.User.EnrollTimestamp, 17);
}

}  // namespace
}  // namespace kova::api::models
