/*
 * Supplies built-in starting values for Wiegand input formats, Wiegand output and user-defined
 * fields. Small helpers put the format table together once, and callers get a reference to it; the
 * other two functions build a new value on each call.
 */
#include "pkg/component/startup.h"

namespace kova::component {

namespace {
// A check covers either the bits from start to end, with mask 0, or the bits picked by mask, with
// start and end 0.
models::Parity P(std::string type, std::int64_t bit, std::int64_t start, std::int64_t end, std::uint64_t mask) {
  return {std::move(type), bit, start, end, mask};
}

models::WiegandInSettings Format(std::string name, std::int64_t total, std::int64_t cardStart, std::int64_t cardLen,
                                 std::int64_t facStart, std::int64_t facLen, std::vector<models::Parity> parity) {
  models::WiegandInSettings w;
  w.Name = std::move(name);
  w.TotalBits = total;
  w.CardIDStart = cardStart;
  w.CardIDLen = cardLen;
  w.FacilityCodeStart = facStart;
  w.FacilityCodeLen = facLen;
  w.ParityChecks = std::move(parity);
  return w;
}
}  // namespace

const std::vector<models::WiegandInSettings>& DefaultWiegandFormats() {
  // Built on the first call and shared afterwards. Positions count from 1: in the 26-bit format
  // the facility code takes bits 2 to 9 (2 + 8 - 1), the card number bits 10 to 25 (10 + 16 - 1),
  // and bits 1 and 26 are left for parity.
  static const std::vector<models::WiegandInSettings> formats = {
      Format("26-bit Standard Format (H10301)", 26, 10, 16, 2, 8, {P("even", 1, 2, 13, 0), P("odd", 26, 14, 25, 0)}),
      Format("32-bit CSN (CSN Only)", 32, 1, 32, 0, 0, {}),
      Format("35-bit HID Corp 1000 Format", 35, 15, 20, 3, 12,
             {P("odd", 1, 2, 35, 0), P("even", 2, 0, 0, 0x3B6DB6DB6), P("odd", 35, 0, 0, 0x36DB6DB6D)}),
      Format("37-bit Standard Format (H10304)", 37, 18, 19, 2, 16, {P("even", 1, 2, 19, 0), P("odd", 37, 19, 36, 0)}),
      Format("48-bit HID Corp 1000 Format", 48, 25, 23, 3, 22,
             {P("odd", 1, 2, 48, 0), P("even", 2, 0, 0, 0x5B6DB6DB6DB6), P("odd", 48, 0, 0, 0x6DB6DB6DB6D)}),
  };
  return formats;
}

// Only a recognized user produces Wiegand output by default; the other outcomes are set to
// "NoWiegandOut". The format id is taken as given and not looked up here.
models::WiegandOutSettings DefaultWiegandOutSettings(const std::string& formatID) {
  models::WiegandOutSettings s;
  s.FormatID = formatID;
  s.DefaultFacilityCode = 1;
  s.Recognized = {"NormalWiegandOut", 0};
  s.NotIdentified = {"NoWiegandOut", 0, 0, 0};
  s.NotVerified = {"NoWiegandOut", 0};
  s.CardNotFound = {"NoWiegandOut", 0};
  s.EgressRex = {"NoWiegandOut", 0, 0, 0};
  s.AllowAccess = {"NoWiegandOut", 0, 0, 0};
  return s;
}

models::UserFieldsSettings DefaultUserFieldsSettings() {
  return {{"User Defined 1", false},
          {"User Defined 2", false},
          {"User Defined 3", false},
          {"User Defined 4", false},
          {"User Defined 5", false}};
}

}  // namespace kova::component
