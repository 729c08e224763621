// The texts of cause codes and message formats in the ten languages.
// A language's row is its translation when one exists, else "[XX] " followed by the English text.
#include <array>
#include <charconv>
#include <map>
#include <string>

#include <fmt/format.h>

#include "pkg/errors/cause.h"
#include "pkg/errors/format.h"

namespace kova::errors {
namespace {

using Table = std::map<int, std::string>;

const Table kCauseEn = {
    {4000, "No such device"},
    {4001, "No such devices"},
    {4002, "No such user"},
    {4003, "No such system settings"},
    {4004, "No such audit trail"},
    {4005, "No such image"},
    {4006, "No such wiegand format"},
    {4007, "No such named configuration"},
    {4008, "Capture status type is invalid"},
    {4009, "Authorization token is invalid"},
    {4010, "Incorrect username/password"},
    {4011, "Signing in is forbidden for this user"},
    {4012, "Current password is invalid"},
    {4013, "New password matches the current password"},
    {4014, "No such configuration template"},
    {4015, "No such transaction"},
    {4016, "Device is offline"},
    {4017, "Device is busy. Try a bit later"},
    {4018, "Operation is not allowed"},
    {5000, "Internal error"},
    {5001, "Device does not respond"},
    {5002, "User status is not applicable"},
    {5003, "User with this UserID already exists"},
    {5004, "Cards with the same CardID are not allowed"},
    {5005, "Passphrase is empty or not set"},
    {5006, "Administrator can't be deleted"},
    {5007, "Some devices are not deleted"},
    {5008, "Timezone is invalid"},
    {5009, "Configuration template already exists"},
    {5010, "Configuration is not applied to the devices"},
    {5011, "Configuration is not applied to some devices"},
    {5012, "Configuration is not imported to the devices"},
    {5013, "Configuration is not imported to some devices"},
    {5014, "UserID is invalid"},
    {5015, "One or more fields contain incorrect data. Please, check and try again"},
    {5016, "Format can't be deleted because it is currently in use"},
    {5017, "Capture is failed. Try again"},
    {5018, "Card with this Card ID already exists"},
    {5019, "UserID is missing for at least one user"},
    {5020, "GUID is invalid"},
    {5021, "Users with the same UserID are not allowed"},
    {5022, "User with the same GUID are not allowed"},
    {6000, "Image uploading is failed"},
    {6001, "No new users have been imported"},
    {6002, "Unsupported file type"},
    {6003, "File size limit is exceeded"},
};

// Added to English only, after the shared rows.
const Table kCauseEnOnly = {
    {9000, "Parameter error on capture biometrics"},
    {9001, "Undefined capture result"},
};

const Table kFormatEn = {
    {1000, "User with this %v %v already exists"},
    {1001, "Status of the user with this %v %v is not applicable"},
    {1002, "User with this %v %v has not been updated"},
    {1003, "User with this %v %v does not exist"},
    {1004, "%v for %v must be empty"},
    {1005, "%v must be greater than %v digits"},
    {1006, "%v must be less than %v digits"},
    {1007, "%v with the same %v are not allowed"},
    {1008, "%v is required"},
    {1009, "Updating software for the device %v is failed"},
    {1010, "Card with this Card ID %v already exists"},
    {1011, "User with the following usersID already exists: %v"},
};

struct Language {
  const char* code;
  Table causes;   // translated cause rows
  Table formats;  // translated format rows
};

const std::array<Language, 9> kTranslations = {{
    {"ko", {}, {}},
    {"fr", {}, {}},
    {"zh", {}, {}},
    {"ja",
     {{5000, "内部エラー"},
      {5001, "端末が応答しません"},
      {4010, "無効なユーザー名/パスワード"},
      {4012, "現在のパスワードが違います"},
      {4017, "端末がビジー状態ですしばらくして、もう一度試してください"}},
     {{1011, "次のユーザーIDは、既に登録されています %v"}}},
    {"de", {}, {}},
    {"es", {}, {}},
    {"it", {}, {}},
    {"ar", {}, {}},
    {"tr",
     {{5000, "Dahili Hata"},
      {5001, "Cihaza erişilemiyor"},
      {4010, "Hatalı Kullanıcı Adı/Şifre"},
      {4012, "Mevcut şifre geçersiz"},
      {4017, "Cihaz meşgul. Bir süre sonra deneyin"}},
     {{1011, "Şu kullanıcı kimliğine sahip kullanıcı zaten kayıtlı: %v"}}},
}};

Table Localise(const Table& english, const Table& translated, const char* code) {
  std::string prefix = fmt::format("[{}] ", code);
  for (auto& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Table out;
  for (const auto& [k, text] : english) {
    auto it = translated.find(k);
    out[k] = it != translated.end() ? it->second : prefix + text;
  }
  return out;
}

struct Locale {
  std::map<std::string, Table, std::less<>> causes;
  std::map<std::string, Table, std::less<>> formats;

  Locale() {
    Table en = kCauseEn;
    en.insert(kCauseEnOnly.begin(), kCauseEnOnly.end());
    causes.emplace("en", std::move(en));
    formats.emplace("en", kFormatEn);
    for (const auto& lang : kTranslations) {
      causes.emplace(lang.code, Localise(kCauseEn, lang.causes, lang.code));
      formats.emplace(lang.code, Localise(kFormatEn, lang.formats, lang.code));
    }
  }
};

const Locale& Tables() {
  static const Locale locale;
  return locale;
}

std::string_view Lang(std::string_view language) { return language.empty() ? "en" : language; }

}  // namespace

namespace cause {

std::string_view Text(Code code, std::string_view language) {
  const auto& causes = Tables().causes;
  auto table = causes.find(Lang(language));
  if (table == causes.end()) return {};
  auto row = table->second.find(code);
  if (row == table->second.end()) row = table->second.find(InternalError);
  return row->second;
}

std::string_view EnglishText(Code code) {
  const auto& en = Tables().causes.find("en")->second;
  auto row = en.find(code);
  return row == en.end() ? std::string_view() : std::string_view(row->second);
}

}  // namespace cause

namespace format {

Arg::Arg(double v) : text(fmt::format("{}", v)) {}

std::string_view Text(Code code, std::string_view language) {
  const auto& formats = Tables().formats;
  auto table = formats.find(Lang(language));
  if (table == formats.end()) return {};
  auto row = table->second.find(code);
  return row == table->second.end() ? std::string_view() : std::string_view(row->second);
}

std::string Fill(std::string_view text, const Args& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'v') {
      out += next < args.size() ? args[next].text : std::string("%!v(MISSING)");
      ++next;
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string Format::Description(std::string_view language) const {
  auto text = Text(code_, language);
  return text.empty() ? std::string() : Fill(text, args_);
}

}  // namespace format
}  // namespace kova::errors
