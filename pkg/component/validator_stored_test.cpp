/*
 * Builds the fake storage behind the validator tests. The mocks answer by searching the JSON text
 * of each filter for known ids, so they follow what the validator asks for without running a real
 * query. Card and Outcome keep the cases short on the input and the result side.
 */
#include "pkg/component/validator_stored_test.h"

#include "pkg/logger/testing.h"

namespace kova::component::validator_fixture {

Stored::Stored() {
  ON_CALL(*storage, Users()).WillByDefault(Return(users));
  ON_CALL(*storage, WiegandInSettings()).WillByDefault(Return(formats));
  ON_CALL(*users, Find(_, _, _)).WillByDefault([this](const auto&, const mgo::Filter& f, const auto&) {
    models::Users out;
    auto text = f.BsonM().RelaxedJson();
    if (text.find("cards.cardid") != std::string::npos) {
      ++cardReads;
      // A substring match, so an id such as 5551 also brings back this holder; the validator then
      // finds no entry for 5551 itself.
      if (text.find("555") != std::string::npos) {
        out.emplace_back();
        out.back().ID = "u0000000000000000001";
        out.back().Cards = {models::UserCard{"fmt-nofc", 555, std::nullopt, "", ""}};
      }
    } else if (text.find("\"taken\"") != std::string::npos) {
      out.emplace_back();
      out.back().ID = "u0000000000000000001";
      out.back().UserID = "taken";
    }
    return errors::Result<models::Users>(out);
  });
  ON_CALL(*formats, Find(_, _, _)).WillByDefault([](const auto&, const mgo::Filter& f, const auto&) {
    models::WiegandInSettingsPlural out;
    auto text = f.BsonM().RelaxedJson();
    if (text.find("fmt-fc") != std::string::npos) out.push_back({"fmt-fc", "H10302", 0, 0, 0, 0, 3});
    if (text.find("fmt-nofc") != std::string::npos) out.push_back({"fmt-nofc", "H10301", 0, 0, 0, 0, 0});
    return errors::Result<models::WiegandInSettingsPlural>(out);
  });
  auto rules = validator::New({{}, {{"recogMode", {"FaceOrIris", "Iris"}}}});
  // Must come after the defaults for Users and WiegandInSettings, because the constructor calls
  // both to obtain its repositories.
  v = NewValidatorComponent(storage, *rules, std::make_shared<logger::RecordingLogger>());
}

models::UserCard Card(std::optional<std::string> format, std::optional<std::uint64_t> id,
                      std::optional<std::uint64_t> fc) {
  models::UserCard c;
  c.FormatID = std::move(format);
  c.CardID = id;
  c.FacilityCode = fc;
  return c;
}

// Each argument is followed by a comma, including the last: a held card gives "5000/1010:555,".
// Without a format only the cause code is written.
std::string Outcome(const errors::error& err) {
  if (!err) return "ok";
  auto e = errors::AsError(err);
  if (!e) return "foreign";
  std::string out = std::to_string(e->code());
  if (e->format()) {
    out += "/" + std::to_string(e->format()->code()) + ":";
    for (const auto& a : e->format()->args()) out += a.text + ",";
  }
  return out;
}

}  // namespace kova::component::validator_fixture
