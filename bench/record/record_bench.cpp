// Encode and decode throughput of a 30-field record, JSON and BSON.
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include "pkg/shared/record/record.h"

namespace record = kova::shared::record;

namespace {

// Each entry of the field list ties a member to its JSON key, and bson() gives the key used in
// BSON, so CardID is "cardID" in one and "cardid" in the other. WiegandData is marked omit_json,
// so the two formats don't carry quite the same data and their byte rates aren't directly
// comparable.
struct Card {
  std::optional<std::string> FormatID;
  std::optional<std::uint64_t> CardID;
  std::optional<std::uint64_t> FacilityCode;
  std::string WiegandData;
  std::string FormatName;
  // The list has to stay below the members: a static member's initializer sees only names already
  // declared in the class.
  static constexpr auto fields = record::Fields(
      record::F<&Card::FormatID>("formatID").bson("formatid"), record::F<&Card::CardID>("cardID").bson("cardid"),
      record::F<&Card::FacilityCode>("facilityCode").bson("facilitycode"),
      record::F<&Card::WiegandData>("wiegandData").bson("wieganddata").omit_json(),
      record::F<&Card::FormatName>("formatName").bson("formatname"));
};

// The members are grouped by type, while the field list sets its own order, so a new member needs
// its own entry in the list as well. ID is the one field here with a separate BSON key, "_id".
struct User {
  std::string ID, UserID;
  bool Active = false;
  std::string Status, LIrisCode, RIrisCode, FaceCode, Login, Department;
  bool IsAdmin = false, IsPasswordChangeRequired = false;
  std::string CreatedVia, Title, FirstName, LastName, EmailAddr, PhoneNum;
  std::vector<Card> Cards;
  std::string Role, AdminID, RecogMode, FaceImg, UserDefined1, UserDefined2, UserDefined3, QueryString, SerialNumber;
  std::int64_t Version = 0;
  record::Time CreatedAt, UpdatedAt;
  static constexpr auto fields = record::Fields(
      record::F<&User::ID>("id").bson("_id"), record::F<&User::UserID>("userID"), record::F<&User::Active>("active"),
      record::F<&User::Status>("status"), record::F<&User::LIrisCode>("lIrisCode"),
      record::F<&User::RIrisCode>("rIrisCode"), record::F<&User::FaceCode>("faceCode"),
      record::F<&User::Login>("login"), record::F<&User::Department>("department"),
      record::F<&User::IsAdmin>("isAdmin"), record::F<&User::IsPasswordChangeRequired>("isPasswordChangeRequired"),
      record::F<&User::CreatedVia>("createdVia"), record::F<&User::Title>("title"),
      record::F<&User::FirstName>("firstName"), record::F<&User::LastName>("lastName"),
      record::F<&User::EmailAddr>("emailAddr"), record::F<&User::PhoneNum>("phoneNum"),
      record::F<&User::Cards>("cards").nullable(), record::F<&User::Role>("role"), record::F<&User::AdminID>("adminID"),
      record::F<&User::RecogMode>("recogMode"), record::F<&User::FaceImg>("faceImg"),
      record::F<&User::UserDefined1>("userDefined1"), record::F<&User::UserDefined2>("userDefined2"),
      record::F<&User::UserDefined3>("userDefined3"), record::F<&User::QueryString>("queryString"),
      record::F<&User::SerialNumber>("serialNumber"), record::F<&User::Version>("version"),
      record::F<&User::CreatedAt>("createdAt"), record::F<&User::UpdatedAt>("updatedAt"));
};

// The four filler strings add up to 200 + 200 + 300 + 2000 = 2700 characters, so the figures weigh
// long string handling far more than the short fields. Members not set here, such as Role and
// SerialNumber, stay empty.
User Sample() {
  User u;
  u.ID = "cn1s2k3v4t5u6a7b8c9d";
  u.UserID = "employee-00042";
  u.Active = true;
  u.Status = "active";
  u.LIrisCode = std::string(200, 'L');
  u.RIrisCode = std::string(200, 'R');
  u.FaceCode = std::string(300, 'F');
  u.Login = "jdoe";
  u.Department = "Research & Development";
  u.CreatedVia = "KVA";
  u.Title = "Dr";
  u.FirstName = "Jane";
  u.LastName = "Doe";
  u.EmailAddr = "jane.doe@example.com";
  u.PhoneNum = "+1 555 0100";
  // The first card has its optionals set, while the second leaves FormatID and FacilityCode empty,
  // so present and absent values are both exercised.
  u.Cards = {Card{"fmt1", 123456789, 17, "", "H10301"}, Card{std::nullopt, 42, std::nullopt, "0xbeef", ""}};
  u.RecogMode = "FaceOrIris";
  u.FaceImg = std::string(2000, 'i');
  u.UserDefined1 = "<custom>";
  // The 123 milliseconds past a whole second give the timestamps a fractional part to encode.
  u.CreatedAt = record::Time(std::chrono::milliseconds(1700000000123));
  u.UpdatedAt = u.CreatedAt;
  u.Version = 7;
  return u;
}

void JsonEncode(benchmark::State& state) {
  User u = Sample();
  std::string out;
  for (auto _ : state) {
    // clear() leaves the string's capacity in place in practice, so later passes measure encoding
    // and not buffer growth.
    out.clear();
    benchmark::DoNotOptimize(record::AppendJson(out, u));
  }
  // The record doesn't change, so the size left by the last pass holds for each one: 1000
  // iterations of 3000 bytes count as 3,000,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(state.iterations());
}

void JsonDecode(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed.
  std::string text = *record::ToJson(Sample());
  for (auto _ : state) {
    // A fresh record per pass keeps leftover strings and cards out of the next decode; its
    // construction and destruction are part of the measured time.
    User u;
    benchmark::DoNotOptimize(record::FromJson(text, u));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations());
}

void BsonEncode(benchmark::State& state) {
  User u = Sample();
  std::size_t size = 0;
  for (auto _ : state) {
    bson_t doc = BSON_INITIALIZER;
    benchmark::DoNotOptimize(record::ToBson(u, &doc));
    // The length must be read before bson_destroy. Unlike the string in JsonEncode, the document
    // starts small each pass, so its growth on the heap is timed too.
    size = doc.len;
    bson_destroy(&doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetItemsProcessed(state.iterations());
}

void BsonDecode(benchmark::State& state) {
  bson_t doc = BSON_INITIALIZER;
  (void)record::ToBson(Sample(), &doc);
  for (auto _ : state) {
    User u;
    benchmark::DoNotOptimize(record::FromBson(&doc, u));
  }
  // doc is only read in the loop and is released after this last use of its length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.len));
  state.SetItemsProcessed(state.iterations());
  bson_destroy(&doc);
}

}  // namespace

BENCHMARK(JsonEncode);
BENCHMARK(JsonDecode);
BENCHMARK(BsonEncode);
BENCHMARK(BsonDecode);
BENCHMARK_MAIN();
