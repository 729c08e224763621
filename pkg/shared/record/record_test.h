#pragma once
// Sample records shared by the record package's tests. Their codecs are compiled once, in
// record_test.cpp, rather than in every test unit that reads or writes them.
#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/shared/record/record.h"

namespace kova::shared::record::samples {

struct AuditAction : std::string {
  using std::string::string;
};

enum class EventType : std::uint8_t { None = 0, UserCreate = 1, UserUpdate = 2 };

struct Card {
  std::optional<std::string> FormatID;
  std::optional<std::uint64_t> CardID;
  std::string WiegandData;
  static constexpr auto fields =
      Fields(F<&Card::FormatID>("formatID").bson("formatid"), F<&Card::CardID>("cardID").bson("cardid"),
             F<&Card::WiegandData>("wiegandData").bson("wieganddata").omit_json());
};

struct Secret {
  std::string Login;
  std::string Password;
  static constexpr auto fields = Fields(F<&Secret::Login>("login"), F<&Secret::Password>("password").secret());
};

// Every field kind once.
struct Everything {
  std::string ID;
  bool Flag = false;
  std::int32_t Small = 0;
  std::int64_t Big = 0;
  std::uint64_t Unsigned = 0;
  std::uint8_t Byte = 0;
  double Ratio = 0;
  Time At;
  Bytes Blob;
  std::optional<std::string> MaybeText;
  std::optional<Card> MaybeCard;
  std::vector<Card> Cards;
  std::vector<std::string> Names;
  std::map<std::string, std::string> Labels;
  Card Main;
  AuditAction Action;
  EventType Type = EventType::None;
  Any Extra;
  Secret Auth;
  std::string JsonOnly;
  std::string BsonOnly;
  static constexpr auto fields =
      Fields(F<&Everything::ID>("id").bson("_id"), F<&Everything::Flag>("flag"), F<&Everything::Small>("small"),
             F<&Everything::Big>("big"), F<&Everything::Unsigned>("unsigned"), F<&Everything::Byte>("byte"),
             F<&Everything::Ratio>("ratio"), F<&Everything::At>("at"), F<&Everything::Blob>("blob"),
             F<&Everything::MaybeText>("maybeText"), F<&Everything::MaybeCard>("maybeCard"),
             F<&Everything::Cards>("cards").nullable(), F<&Everything::Names>("names"),
             F<&Everything::Labels>("labels"), F<&Everything::Main>("main"), F<&Everything::Action>("action"),
             F<&Everything::Type>("type"), F<&Everything::Extra>("extra"), F<&Everything::Auth>("auth"),
             F<&Everything::JsonOnly>("jsonOnly").no_bson(), F<&Everything::BsonOnly>("bsonOnly").no_json());
};

// The time since_midnight into day d.
Time At(std::chrono::sys_days d, std::chrono::nanoseconds since_midnight = {});
// An Everything with every field set.
Everything Full();

struct BsonDocument {
  bson_t doc = BSON_INITIALIZER;
  ~BsonDocument() { bson_destroy(&doc); }
};

}  // namespace kova::shared::record::samples

KOVA_RECORD_EXTERNS(kova::shared::record::samples, Card, Secret, Everything);
