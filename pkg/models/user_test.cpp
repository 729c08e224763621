/*
 * Checks how users, their cards and import rows become JSON and stored documents, and how the
 * rules on passwords, images, equality and status changes treat edge cases. One filled-in user
 * feeds the serialization and equality tests. Rules with many cases run from tables, and the loops
 * build fresh objects per row, so one row cannot affect the next. The last test joins both sides:
 * an import row is written as JSON and then read into a user.
 */
#include "pkg/models/user.h"

#include <gtest/gtest.h>

namespace kova::models {
namespace {

// Fields not set here keep their defaults, so the JSON test also shows how false, empty texts and
// an unset time are written.
User Filled() {
  User u;
  u.ID = "u1";
  u.UserID = "john";
  u.Status = "active";
  u.FaceCode = "fc";
  u.FirstName = "John";
  // The card number is the largest unsigned 64-bit value, which a signed integer of that size
  // cannot hold, so a wrong conversion would show.
  u.Cards = {UserCard{"f1", UINT64_MAX, 7, "", "26 bit"}};
  u.AdminPassword = "secret";
  u.AuthData = {AuthData{"password", "hash"}};
  // 1700000000 seconds after the Unix epoch is 2023-11-14T22:13:20Z; the remaining 123
  // milliseconds appear as .123 in the JSON.
  u.CreatedAt = rec::Time(std::chrono::milliseconds(1700000000123));
  return u;
}

TEST(User, JsonCarriesEveryKeyAndLeavesOutEmptyCredentials) {
  User u = Filled();
  auto text = rec::ToJson(u);
  ASSERT_TRUE(text.ok());
  // Keys follow the order of the field table, so moving an entry there breaks this comparison.
  // Empty texts are still written, but the card's empty wiegandData is left out because it is
  // marked omit_json.
  EXPECT_EQ(*text,
            R"({"id":"u1","userID":"john","active":false,"status":"active","lIrisCode":"","rIrisCode":"",)"
            R"("faceCode":"fc","login":"","department":"","isAdmin":false,"isPasswordChangeRequired":false,)"
            R"("createdVia":"","title":"","firstName":"John","lastName":"","emailAddr":"","phoneNum":"",)"
            R"("cards":[{"formatID":"f1","cardID":18446744073709551615,"facilityCode":7,"formatName":"26 bit"}],)"
            R"("role":"","adminID":"","adminPassword":"secret","recogMode":"","faceImg":"","faceSmallImg":"",)"
            R"("lIrisImg":"","rIrisImg":"","userDefined1":"","userDefined2":"","userDefined3":"",)"
            R"("userDefined4":"","userDefined5":"","queryString":"","serialNumber":"",)"
            R"("authData":[{"authType":"password","value":"hash"}],"createdAt":"2023-11-14T22:13:20.123Z",)"
            R"("updatedAt":"0001-01-01T00:00:00Z"})");
  // Redaction drops the whole key of a secret field and not just its value, hence the search for
  // key names.
  auto redacted = rec::ToRedactedJson(u);
  ASSERT_TRUE(redacted.ok());
  EXPECT_EQ(redacted->find("adminPassword"), std::string::npos);
  EXPECT_EQ(redacted->find("authData"), std::string::npos);

  u.AuthData.clear();
  u.Cards.clear();
  text = rec::ToJson(u);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("authData"), std::string::npos);
  EXPECT_NE(text->find(R"("cards":[])"), std::string::npos) << "cards held empty";
  // rec::List keeps an absent list apart from an empty one, so reset() and clear() are not
  // interchangeable.
  u.Cards.reset();
  text = rec::ToJson(u);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("cards":null)"), std::string::npos) << "cards never given";
}

TEST(User, DocumentUsesLowerCaseCardKeysAndKeepsUint64Bits) {
  User u = Filled();
  // A card with nothing set shows the stored form of absent values: optionals become null, texts
  // stay empty strings, and no key is dropped.
  u.Cards.push_back(UserCard{});
  dal::queries::Doc d;
  ASSERT_EQ(rec::ToBson(u, d.get()), nullptr);
  auto json = d.RelaxedJson();
  // The bits of UINT64_MAX are stored as a signed 64-bit integer and so print as -1. Reading back
  // reverses this, as -1 converted to unsigned is 2^64 - 1.
  EXPECT_NE(json.find(R"("_id" : "u1")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("cards" : [ { "formatid" : "f1", "cardid" : -1, "facilitycode" : 7, "wieganddata" : "", )"
                      R"("formatname" : "26 bit" }, { "formatid" : null, "cardid" : null, "facilitycode" : null, )"
                      R"("wieganddata" : "", "formatname" : "" } ])"),
            std::string::npos)
      << json;
  User back;
  ASSERT_EQ(rec::FromBson(d.get(), back), nullptr);
  EXPECT_TRUE(rec::Equal(u, back));
  EXPECT_EQ(back.Cards[0].CardID, UINT64_MAX);
}

TEST(User, Tests) {
  User u;
  EXPECT_TRUE(u.IsEmpty());
  EXPECT_FALSE(u.HasBiometrics());
  EXPECT_FALSE(u.IsActive());
  u.Cards.push_back({});
  EXPECT_TRUE(u.IsActive());
  // The card must go before the template is set, or IsActive below would be true because of the
  // card and prove nothing about templates.
  u.Cards.clear();
  u.RIrisCode = "r";
  EXPECT_TRUE(u.HasBiometrics());
  EXPECT_TRUE(u.IsActive());
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_TRUE(Copy(nullptr).IsEmpty());
  NormalizeImages(nullptr);
  ReplaceImagesByLink(nullptr);
}

TEST(User, Passwords) {
  User none;
  EXPECT_EQ(none.GetPassword(), "");
  none.SetPassword("p");
  ASSERT_EQ(none.AuthData.size(), 1u);
  EXPECT_EQ(none.GetPassword(), "p");

  User two;
  two.AuthData = {{"password", "a"}, {"pin", "x"}, {"password", "b"}};
  // Both password entries take the new value, while the pin between them keeps its own.
  two.SetPassword("n");
  EXPECT_EQ(two.AuthData[0].Value, "n");
  EXPECT_EQ(two.AuthData[1].Value, "x");
  EXPECT_EQ(two.AuthData[2].Value, "n");

  User other;
  // A list with credentials but no password among them is left alone: nothing is appended, and
  // GetPassword stays empty.
  other.AuthData = {{"pin", "x"}};
  other.SetPassword("n");
  ASSERT_EQ(other.AuthData.size(), 1u);
  EXPECT_EQ(other.AuthData[0].Value, "x");
  EXPECT_EQ(other.GetPassword(), "");
}

TEST(User, NormalizeImages) {
  // A prefix is removed wherever it stands and as often as it occurs: the third row loses two, the
  // fourth loses one from the middle. It needs text on both sides of the slash, no line break in
  // the type and a closing ";base64,"; otherwise the input stays unchanged.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"data:image/png;base64,QUJD", "QUJD"},
      {"QUJD/+=", "QUJD/+="},
      {"data:image/png;base64,data:image/jpeg;base64,QUJD", "QUJD"},
      {"QU data:a/b;base64,JD", "QU JD"},
      {"data:/png;base64,QUJD", "data:/png;base64,QUJD"},
      {"data:image/;base64,QUJD", "data:image/;base64,QUJD"},
      {"data:image\n/png;base64,QUJD", "data:image\n/png;base64,QUJD"},
      {"data:image/png;base64", "data:image/png;base64"},
      {"", ""},
  };
  for (const auto& c : cases) {
    User u;
    u.FaceImg = u.FaceSmallImg = u.LIrisImg = u.RIrisImg = c.in;
    // The same input in a field that is no image shows that other texts are not touched.
    u.FirstName = c.in;
    u.NormalizeImages();
    EXPECT_EQ(u.FaceImg, c.want) << c.in;
    EXPECT_EQ(u.RIrisImg, c.want) << c.in;
    EXPECT_EQ(u.FirstName, c.in);
  }
  User big;
  // This prefix starts but never reaches ";base64,", so the whole text must survive: 7 characters
  // of "data:a/" plus 1048576 letters. A matcher that recurses per character could run out of
  // stack here.
  big.FaceImg = "data:a/" + std::string(1 << 20, 'A');
  big.NormalizeImages();
  EXPECT_EQ(big.FaceImg.size(), (1u << 20) + 7);
}

TEST(User, ReplaceImagesByLink) {
  User u;
  u.ID = "abc";
  u.FaceImg = "x";
  u.ReplaceImagesByLink();
  EXPECT_EQ(u.FaceImg, "/api/users/abc/avatar/original");
  EXPECT_EQ(u.FaceSmallImg, "");
  EXPECT_EQ(u.LIrisImg, "");
  u.FaceSmallImg = u.LIrisImg = u.RIrisImg = "y";
  u.ReplaceImagesByLink();
  EXPECT_EQ(u.FaceSmallImg, "/api/users/abc/avatar/small");
  EXPECT_EQ(u.LIrisImg, "/api/users/abc/iris-image/left");
  EXPECT_EQ(u.RIrisImg, "/api/users/abc/iris-image/right");
}

TEST(User, Equal) {
  User a = Filled();
  a.Cards.push_back(UserCard{"f2", 5, std::nullopt, "w", ""});
  EXPECT_TRUE(a.Equal(a));
  EXPECT_TRUE(a.Equal(a.Copy()));
  // Swapped cards stay equal because they are paired by number, while number 6 finds no partner
  // among UINT64_MAX and 5. Case counts in texts, so "Active" differs from "active".
  struct Case {
    const char* name;
    void (*change)(User&);
    bool want;
  } cases[] = {
      {"login and credentials do not count",
       [](User& u) {
         u.Login = "x";
         u.AuthData.clear();
         u.AdminPassword = "";
         u.Active = true;
       },
       true},
      {"facility code", [](User& u) { u.Cards[0].FacilityCode = 8; }, false},
      {"facility code absent", [](User& u) { u.Cards[0].FacilityCode.reset(); }, false},
      {"one card more", [](User& u) { u.Cards.push_back({}); }, false},
      {"cards in another order", [](User& u) { std::swap(u.Cards[0], u.Cards[1]); }, true},
      {"card number unknown", [](User& u) { u.Cards[1].CardID = 6; }, false},
      {"wiegand data", [](User& u) { u.Cards[1].WiegandData = "v"; }, false},
      {"a text", [](User& u) { u.UserDefined5 = "z"; }, false},
      {"a template", [](User& u) { u.LIrisCode = "z"; }, false},
      {"status", [](User& u) { u.Status = "Active"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the differences from adding up.
    User b = a.Copy();
    c.change(b);
    EXPECT_EQ(a.Equal(b), c.want) << c.name;
  }
}

TEST(User, IsStatusApplicable) {
  auto user = [](const char* status, bool active) {
    User u;
    u.Status = status;
    // One empty card is enough, since IsActive asks for cards or templates and not for the Active
    // field.
    if (active) u.Cards.push_back({});
    return u;
  };
  // The rows show two refusals. A change to pending fails when the new user has a card, unless the
  // old status is pending too; a change from pending to active fails when the new user has none.
  // "Pending" with a capital does not count as pending, so it meets the first refusal.
  struct Case {
    const char* old_status;
    const char* new_status;
    bool new_active;
    bool want;
  } cases[] = {
      {"pending", "pending", true, true},   {"pending", "pending", false, true}, {"active", "pending", true, false},
      {"inactive", "pending", false, true}, {"pending", "active", false, false}, {"pending", "inactive", true, true},
      {"inactive", "active", false, true},  {"active", "inactive", true, true},  {"Pending", "pending", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user(c.old_status, true).IsStatusApplicable(user(c.new_status, c.new_active)), c.want)
        << c.old_status << " -> " << c.new_status << " active " << c.new_active;
  }
}

TEST(UnknownCards, MarshalJSON) {
  using Columns = std::map<std::string, rec::Any>;
  // A column without a number, such as Card_facilityCode, fills card 1. With cards 1 and 3 given,
  // card 3 is dropped despite its format ID, because the numbers tried run up to a count and not
  // to the highest number present. 18446744073709551616 is one more than a uint64 can hold.
  struct Case {
    const char* name;
    Columns columns;
    const char* want;  // JSON, or the start of the error text
    bool ok;
  } cases[] = {
      {"empty", {}, "[]", true},
      {"numbered and unnumbered columns",
       {{"Card1_formatID", "f1"}, {"Card1_cardID", "123"}, {"Card_facilityCode", "7"}},
       R"([{"formatID":"f1","cardID":123,"facilityCode":7,"formatName":""}])",
       true},
      {"card without a format id left out",
       {{"Card1_formatID", "f1"}, {"Card2_formatID", ""}, {"Card2_cardID", "5"}},
       R"([{"formatID":"f1","cardID":null,"facilityCode":null,"formatName":""}])",
       true},
      {"count bounds the card numbers",
       {{"Card1_formatID", "f1"}, {"Card3_formatID", "f3"}, {"Card3_cardID", "3"}},
       R"([{"formatID":"f1","cardID":null,"facilityCode":null,"formatName":""}])",
       true},
      {"wiegand data",
       {{"Card1_formatID", "f1"}, {"Card1_wiegandData", "w"}},
       R"([{"formatID":"f1","cardID":null,"facilityCode":null,"wiegandData":"w","formatName":""}])",
       true},
      {"card number with a letter", {{"Card1_formatID", "f1"}, {"Card1_cardID", "12a"}}, "parsing \"12a\"", false},
      {"negative card number", {{"Card1_formatID", "f1"}, {"Card1_cardID", "-1"}}, "parsing \"-1\"", false},
      {"number too large", {{"Card1_formatID", "f1"}, {"Card1_cardID", "18446744073709551616"}}, "parsing", false},
      {"value not a text",
       {{"Card1_formatID", "f1"}, {"Card1_cardID", 5}},
       "[MarshalJSON] assert { int64 } to string error",
       false},
  };
  for (const auto& c : cases) {
    UnknownCards cards{c.columns};
    auto got = cards.MarshalJSON();
    // ASSERT ends the whole test on a wrong outcome, so the value is read below only when there is
    // one.
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(errors::Text(got.err()).rfind(c.want, 0), 0u) << c.name << ": " << errors::Text(got.err());
    }
  }
}

TEST(ImportUser, JsonCarriesTheCardsAndMapsOntoAUser) {
  ImportUser row;
  row.UserID = "u7";
  row.FirstName = "Ann";
  row.Cards.columns = {{"Card1_formatID", "f1"}, {"Card1_cardID", "9"}};
  auto text = row.ToJson();
  ASSERT_TRUE(text.ok());
  // Unset fields with omitempty, such as guid and lastName, vanish, while the others become null.
  EXPECT_EQ(*text,
            R"({"userId":"u7","firstName":"Ann","department":null,"recogMode":null,"status":null,"faceImg":null,)"
            R"("faceSmallImg":null,"lIrisImg":null,"rIrisImg":null,"lIrisCode":null,"rIrisCode":null,)"
            R"("faceCode":null,"userDefined1":null,"userDefined2":null,"userDefined3":null,"userDefined4":null,)"
            R"("userDefined5":null,"Cards":[{"formatID":"f1","cardID":9,"facilityCode":null,"formatName":""}]})");
  User u;
  u.Department = "kept";
  // Keys match regardless of case: userId fills userID, and Cards fills cards. A null leaves its
  // target as it was, so the Department set above survives.
  ASSERT_EQ(rec::FromJson(*text, u), nullptr);
  EXPECT_EQ(u.UserID, "u7");
  EXPECT_EQ(u.Department, "kept");
  ASSERT_EQ(u.Cards.size(), 1u);
  EXPECT_EQ(u.Cards[0].CardID, 9u);

  // A value holding nothing is not a text and fails the whole row, whereas a missing cardID column
  // would just give a null number.
  row.Cards.columns["Card1_cardID"] = rec::Any();
  EXPECT_FALSE(row.ToJson().ok());
}

}  // namespace
}  // namespace kova::models
