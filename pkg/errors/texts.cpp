// The texts of cause codes and message formats in the ten languages.
// A language's row is its translation when one exists, else "[XX] " followed by the English text.
#include <array>
#include <cctype>
#include <initializer_list>
#include <map>
#include <span>
#include <string>

#include <fmt/format.h>

#include "pkg/errors/cause.h"
#include "pkg/errors/format.h"

namespace kova::errors {
namespace {

using Table = std::map<int, std::string>;

// The rows as written: plain constants, so the tables cost nothing to compile or to start.
struct Row {
  // A plain int, so the same row type serves cause codes and format codes. The two number ranges
  // overlap (1000 and 5000 occur in both enumerations), which is why their rows must stay in
  // separate tables.
  int code;
  // Points at a string literal; ToTable copies it into a std::string when the tables are built.
  const char* text;
};
using Rows = std::initializer_list<Row>;

// These rows fix which codes the other languages have, because Localise walks the English table. A
// code added here appears everywhere at once, bracketed until it is translated, while a
// translation without a row here is dropped. The row for 5000 must stay: cause::Text falls back to
// it and reads it without a further check. Undefined (1000) has no row, and EnglishText reports
// that as an empty view.
const Row kCauseEn[] = {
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
const Row kCauseEnOnly[] = {
    {9000, "Parameter error on capture biometrics"},
    {9001, "Undefined capture result"},
};

// Places are filled by position, so a translation has to keep the English order of its arguments.
// In 1003 the first place takes the field's name and the second its value: "UserID" and "u7" give
// "User with this UserID u7 does not exist". There is no row for 5000, so a format with that code
// has an empty text.
const Row kFormatEn[] = {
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

// The translated rows of one language. Either list may be partial or empty, since Localise fills
// the gaps from English.
struct Language {
  // Used twice: as the exact lookup key, and in upper case as the prefix of untranslated rows. It
  // is therefore written in lower case here.
  const char* code;
  Rows causes;   // translated cause rows
  Rows formats;  // translated format rows
};

// English is absent because it is the source the others are completed from. The array size has to
// match the number of entries: one left unfilled would have a null code, from which no map key can
// be made. The order of rows within a language does not matter, as they end up in a map. With both
// lists empty, as for "fr", the whole language is bracketed English, so 4016 reads "[FR] Device is
// offline".
const std::array<Language, 9> kTranslations = {{
    {"ko",
     {{4000, "해당 장치가 없습니다"},
      {4001, "해당 장치들이 없습니다"},
      {4002, "해당 사용자가 없습니다"},
      {4003, "해당 시스템 설정이 없습니다"},
      {4004, "해당 감사 기록이 없습니다"},
      {4005, "해당 이미지가 없습니다"},
      {4006, "해당 위건드 형식이 없습니다"},
      {4007, "해당 이름의 구성이 없습니다"},
      {4008, "캡처 상태 유형이 잘못되었습니다"},
      {4009, "인증 토큰이 유효하지 않습니다"},
      {4010, "사용자 이름/비밀번호가 올바르지 않습니다"},
      {4011, "이 사용자는 로그인이 금지되어 있습니다"},
      {4012, "현재 비밀번호가 유효하지 않습니다"},
      {4013, "새 비밀번호가 현재 비밀번호와 같습니다"},
      {4014, "해당 구성 템플릿이 없습니다"},
      {4015, "해당 트랜잭션이 없습니다"},
      {4016, "장치 오프라인"},
      {4017, "장치가 사용 중입니다. 잠시 후 다시 시도하세요"},
      {4018, "허용되지 않는 작업입니다"},
      {5000, "내부 오류"},
      {5001, "장치가 응답하지 않습니다."},
      {5002, "사용자 상태를 적용할 수 없습니다"},
      {5003, "이 UserID를 가진 사용자가 이미 있습니다"},
      {5004, "같은 CardID를 가진 카드는 허용되지 않습니다"},
      {5005, "암호 문구가 비어 있거나 설정되지 않았습니다"},
      {5006, "관리자는 삭제할 수 없습니다"},
      {5007, "일부 장치가 삭제되지 않았습니다"},
      {5008, "시간대가 유효하지 않습니다"},
      {5009, "구성 템플릿이 이미 있습니다"},
      {5010, "구성이 장치에 적용되지 않았습니다"},
      {5011, "구성이 일부 장치에 적용되지 않았습니다"},
      {5012, "구성을 장치로 가져오지 못했습니다"},
      {5013, "구성을 일부 장치로 가져오지 못했습니다"},
      {5014, "UserID가 유효하지 않습니다"},
      {5015, "한 개 이상의 필드에 잘못된 값이 있습니다. 확인 후 다시 시도 해주세요."},
      {5016, "현재 사용 중인 형식은 삭제할 수 없습니다"},
      {5017, "캡처에 실패했습니다. 다시 시도하세요"},
      {5018, "이 카드 ID를 가진 카드가 이미 있습니다"},
      {5019, "하나 이상의 사용자에 UserID가 없습니다"},
      {5020, "GUID가 유효하지 않습니다"},
      {6000, "이미지 업로드에 실패했습니다"},
      {6001, "새 사용자를 가져오지 못했습니다"},
      {6002, "지원되지 않는 파일 형식입니다"},
      {6003, "파일 크기 제한을 초과했습니다"}},
     {{1000, "%v %v 사용자가 이미  있습니다."},
      {1001, "%v %v 사용자의 상태를 적용할 수 없습니다"},
      {1002, "%v %v 사용자가 업데이트되지 않았습니다"},
      {1003, "%v %v 사용자가 존재하지 않습니다"},
      {1004, "%v은(는) %v에 대해 비어 있어야 합니다"},
      {1005, "%v은(는) %v자리보다 길어야 합니다"},
      {1006, "%v은(는) %v자리보다 짧아야 합니다"},
      {1007, "%v: 같은 %v 값은 허용되지 않습니다"},
      {1008, "%v는 필수입니다."},
      {1009, "장치 %v의 소프트웨어 업데이트에 실패했습니다"},
      {1010, "카드 ID가 %v인 카드가 이미 있습니다"},
      {1011, "다음의 사용자 ID는 이미 등록되어 있습니다 %v"}}},
    {"fr", {}, {}},
    {"zh",
     {{4000, "没有此设备"},
      {4001, "没有这些设备"},
      {4002, "没有此用户"},
      {4003, "没有此系统设置"},
      {4004, "没有此审计记录"},
      {4005, "没有此图像"},
      {4006, "没有此韦根格式"},
      {4007, "没有此命名配置"},
      {4008, "采集状态类型无效"},
      {4009, "授权令牌无效"},
      {4010, "用户名/密码错误"},
      {4011, "此用户被禁止登录"},
      {4012, "当前密码无效"},
      {4013, "新密码与当前密码相同"},
      {4014, "没有此配置模板"},
      {4015, "没有此交易记录"},
      {4016, "设备离线"},
      {4017, "设备忙，请稍后再试"},
      {5000, "内部错误"},
      {5001, "设备无响应"},
      {5002, "用户状态不适用"},
      {5003, "具有此UserID的用户已存在"},
      {5004, "不允许使用相同CardID的卡"},
      {5005, "密码短语为空或未设置"},
      {5006, "无法删除管理员"},
      {5007, "部分设备未被删除"},
      {5008, "时区无效"},
      {5009, "配置模板已存在"},
      {5010, "配置未应用到设备"},
      {5011, "配置未应用到部分设备"},
      {5012, "配置未导入到设备"},
      {5013, "配置未导入到部分设备"},
      {5014, "UserID无效"},
      {5015, "一个或多个字段包含错误的数据。请检查并重试"},
      {5016, "该格式正在使用中，无法删除"},
      {5017, "采集失败，请重试"},
      {6000, "图像上传失败"},
      {6001, "没有导入任何新用户"},
      {6002, "不支持的文件类型"},
      {6003, "超出文件大小限制"}},
     {{1000, "具有此%v %v的用户已经存在"},
      {1001, "具有此%v %v的用户状态不适用"},
      {1002, "具有此%v %v的用户未被更新"},
      {1003, "具有此%v %v的用户不存在"},
      {1004, "%v对于%v必须为空"},
      {1005, "%v必须大于%v位"},
      {1006, "%v必须小于%v位"},
      {1007, "不允许%v具有相同的%v"},
      {1008, "%v是必需的"},
      {1011, "以下用户ID已被注册 %v"}}},
    {"ja",
     {{5000, "内部エラー"},
      {5001, "端末が応答しません"},
      {4010, "無効なユーザー名/パスワード"},
      {4012, "現在のパスワードが違います"},
      {4017, "端末がビジー状態ですしばらくして、もう一度試してください"}},
     {{1011, "次のユーザーIDは、既に登録されています %v"}}},
    {"de",
     {{4000, "Gerät nicht gefunden"},
      {4001, "Geräte nicht gefunden"},
      {4002, "Nutzer nicht gefunden"},
      {4003, "Systemeinstellungen nicht gefunden"},
      {4004, "Prüfprotokoll nicht gefunden"},
      {4005, "Bild nicht gefunden"},
      {4006, "Wiegand-Format nicht gefunden"},
      {4007, "Benannte Konfiguration nicht gefunden"},
      {4008, "Der Typ des Erfassungsstatus ist ungültig"},
      {4009, "Das Autorisierungstoken ist ungültig"},
      {4010, "Nutzername oder Passwort ist falsch"},
      {4011, "Die Anmeldung ist für diesen Nutzer nicht erlaubt"},
      {4012, "Das aktuelle Passwort ist ungültig"},
      {4013, "Das neue Passwort stimmt mit dem aktuellen Passwort überein"},
      {4014, "Konfigurationsvorlage nicht gefunden"},
      {4015, "Transaktion nicht gefunden"},
      {4016, "Gerät ist offline"},
      {4017, "Gerät ist beschäftigt. Bitte versuchen Sie es etwas später"},
      {5000, "Interner Fehler"},
      {5001, "Gerät antwortet nicht"},
      {5002, "Der Nutzerstatus ist nicht anwendbar"},
      {5003, "Ein Nutzer mit dieser UserID existiert bereits"},
      {5004, "Karten mit derselben CardID sind nicht erlaubt"},
      {5005, "Die Passphrase ist leer oder nicht gesetzt"},
      {5006, "Der Administrator kann nicht gelöscht werden"},
      {5007, "Einige Geräte wurden nicht gelöscht"},
      {5008, "Die Zeitzone ist ungültig"},
      {5009, "Die Konfigurationsvorlage existiert bereits"},
      {5010, "Die Konfiguration wurde nicht auf die Geräte angewendet"},
      {5011, "Die Konfiguration wurde auf einige Geräte nicht angewendet"},
      {5012, "Die Konfiguration wurde nicht in die Geräte importiert"},
      {5013, "Die Konfiguration wurde in einige Geräte nicht importiert"},
      {5014, "Die UserID ist ungültig"},
      {5015,
       "Eines oder mehrere Felder enthalten ungültige Daten. Bitte überprüfen sie diese und versuchen es nochmals"},
      {5016, "Das Format kann nicht gelöscht werden, da es gerade verwendet wird"},
      {5017, "Die Erfassung ist fehlgeschlagen. Bitte versuchen Sie es erneut"},
      {6000, "Das Hochladen des Bildes ist fehlgeschlagen"},
      {6001, "Es wurden keine neuen Nutzer importiert"},
      {6002, "Nicht unterstützter Dateityp"},
      {6003, "Die maximale Dateigröße wurde überschritten"}},
     {{1000, "Nutzer mit diesem %v %v existiert bereits"},
      {1001, "Der Status des Nutzers mit diesem %v %v ist nicht anwendbar"},
      {1002, "Der Nutzer mit diesem %v %v wurde nicht aktualisiert"},
      {1003, "Der Nutzer mit diesem %v %v existiert nicht"},
      {1004, "%v für %v muss leer sein"},
      {1005, "%v muss mehr als %v Stellen haben"},
      {1006, "%v muss weniger als %v Stellen haben"},
      {1007, "%v mit demselben %v sind nicht erlaubt"},
      {1008, "%v wird benötigt"},
      {1011, "Der Nutzer mit der folgenden NutzerID existiert bereits:  %v"}}},
    {"es",
     {{4000, "No existe el dispositivo"},
      {4001, "No existen los dispositivos"},
      {4002, "No existe el usuario"},
      {4003, "No existe la configuración del sistema"},
      {4004, "No existe el registro de auditoría"},
      {4005, "No existe la imagen"},
      {4006, "No existe el formato Wiegand"},
      {4007, "No existe la configuración con ese nombre"},
      {4008, "El tipo de estado de captura no es válido"},
      {4009, "El token de autorización no es válido"},
      {4010, "Nombre de usuario o contraseña incorrectos"},
      {4011, "Este usuario no tiene permitido iniciar sesión"},
      {4012, "La contraseña actual no es válida"},
      {4013, "La nueva contraseña coincide con la contraseña actual"},
      {4014, "No existe la plantilla de configuración"},
      {4015, "No existe la transacción"},
      {4016, "El dispositivo está desconectado"},
      {4017, "El dispositivo está ocupado. Inténtelo un poco más tarde"},
      {4018, "La operación no está permitida"},
      {5000, "Error interno"},
      {5001, "El dispostivo no responde"},
      {5002, "El estado del usuario no es aplicable"},
      {5003, "Ya existe un usuario con este UserID"},
      {5004, "No se permiten tarjetas con el mismo CardID"},
      {5005, "La frase de contraseña está vacía o no está definida"},
      {5006, "No se puede eliminar el administrador"},
      {5007, "Algunos dispositivos no se han eliminado"},
      {5008, "La zona horaria no es válida"},
      {5009, "La plantilla de configuración ya existe"},
      {5010, "La configuración no se ha aplicado a los dispositivos"},
      {5011, "La configuración no se ha aplicado a algunos dispositivos"},
      {5012, "La configuración no se ha importado a los dispositivos"},
      {5013, "La configuración no se ha importado a algunos dispositivos"},
      {5014, "El UserID no es válido"},
      {5015, "Uno o más campos contienen datos incorrectos. Por favor, revise e intente de nuevo"},
      {5016, "El formato no se puede eliminar porque está en uso"},
      {5017, "La captura ha fallado. Inténtelo de nuevo"},
      {5018, "Ya existe una tarjeta con este ID de tarjeta"},
      {5019, "Falta el UserID de al menos un usuario"},
      {5020, "El GUID no es válido"},
      {6000, "Error al subir la imagen"},
      {6001, "No se ha importado ningún usuario nuevo"},
      {6002, "Tipo de archivo no admitido"},
      {6003, "Se ha superado el límite de tamaño de archivo"}},
     {{1000, "El usuario con este %v %v ya existe"},
      {1001, "El estado del usuario con este %v %v no es aplicable"},
      {1002, "El usuario con este %v %v no se ha actualizado"},
      {1003, "El usuario con este %v %v no existe"},
      {1004, "%v para %v debe estar vacío"},
      {1005, "%v debe tener más de %v dígitos"},
      {1006, "%v debe tener menos de %v dígitos"},
      {1007, "No se permiten %v con el mismo %v"},
      {1008, "%v es requerido"},
      {1009, "La actualización del software del dispositivo %v ha fallado"},
      {1010, "Ya existe una tarjeta con este ID de tarjeta %v"},
      {1011, "Ya existe el usuario con el siguiente código ID: %v"}}},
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

// Takes a span so that the English arrays and the translated lists go through the same code.
Table ToTable(std::span<const Row> rows) {
  Table out;
  // emplace does not overwrite, so if a code is listed twice the first row wins and the later one
  // is ignored.
  for (const auto& row : rows) out.emplace(row.code, row.text);
  return out;
}

// Completes one language: the result has exactly the keys of the English table, each with its
// translation or with the prefixed English text. That gives each language a row for 5000, on which
// the fallback in cause::Text depends.
Table Localise(const Table& english, Rows rows, const char* code) {
  // An initializer_list has no direct conversion to a span here, so the span is built from its
  // first element and its length.
  const Table translated = ToTable({rows.begin(), rows.size()});
  std::string prefix = fmt::format("[{}] ", code);
  // Brackets and the space are unchanged by std::toupper, so the whole prefix can be run through
  // it: "[de] " becomes "[DE] ". The cast is needed because a negative char is outside the range
  // the function accepts.
  for (auto& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Table out;
  // Walking English and not the translation is what fills the gaps and leaves out codes unknown to
  // English.
  for (const auto& [k, text] : english) {
    auto it = translated.find(k);
    // For "zh", 4016 is found and gives its translation, while 4018 is not and gives "[ZH]
    // Operation is not allowed". The text is copied, so the result does not depend on the
    // temporary table.
    out[k] = it != translated.end() ? it->second : prefix + text;
  }
  return out;
}

// The finished tables, by language and then by code. They are filled in the constructor and read
// through a const reference afterwards.
struct Locale {
  // The transparent comparator std::less<> lets find take a string_view directly, so a lookup does
  // not build a std::string for the key.
  std::map<std::string, Table, std::less<>> causes;
  std::map<std::string, Table, std::less<>> formats;

  Locale() {
    const Table causeEn = ToTable(kCauseEn);
    const Table formatEn = ToTable(kFormatEn);
    // A copy, so that the English-only rows added next do not reach causeEn, from which the other
    // languages are completed.
    Table en = causeEn;
    // merge moves over rows whose code is not yet present, so a shared row would win over an
    // English-only one with the same code. Because 9000 stays out of causeEn, German has no row
    // for it and answers "Interner Fehler" instead of bracketed English.
    en.merge(ToTable(kCauseEnOnly));
    causes.emplace("en", std::move(en));
    formats.emplace("en", formatEn);
    // Both maps get an entry for each language even when its lists are empty, so a known language
    // is found in either map.
    for (const auto& lang : kTranslations) {
      causes.emplace(lang.code, Localise(causeEn, lang.causes, lang.code));
      formats.emplace(lang.code, Localise(formatEn, lang.formats, lang.code));
    }
  }
};

// The string views handed out by the lookups point into these tables. They stay valid because the
// object has static lifetime and is not changed after it is built.
const Locale& Tables() {
  // Built on the first lookup. The language makes initialisation of a local static run once, with
  // other threads waiting until it is done, so the lookups need no lock of their own.
  static const Locale locale;
  return locale;
}

// Replaces the empty language and nothing else. "EN" or "en-US" passes through unchanged and then
// matches no table.
std::string_view Lang(std::string_view language) { return language.empty() ? "en" : language; }

}  // namespace

namespace cause {

std::string_view Text(Code code, std::string_view language) {
  const auto& causes = Tables().causes;
  auto table = causes.find(Lang(language));
  // An unknown language gives an empty view and not English, so a caller that wants a default has
  // to choose it before asking.
  if (table == causes.end()) return {};
  auto row = table->second.find(code);
  // The fallback stays within the requested language: 9001 in "tr" gives "Dahili Hata". The second
  // search needs no check of its own, because each table holds the English row for 5000 or its
  // translation.
  if (row == table->second.end()) row = table->second.find(InternalError);
  return row->second;
}

std::string_view EnglishText(Code code) {
  // The result of find is used unchecked because the constructor puts "en" in before any lookup
  // can run.
  const auto& en = Tables().causes.find("en")->second;
  auto row = en.find(code);
  // Does not fall back to 5000, unlike Text, so a caller can tell that a code has no text.
  // EnglishError uses that to choose the undefined error, and Error::Text to put in the text of
  // 5000 itself.
  return row == en.end() ? std::string_view() : std::string_view(row->second);
}

}  // namespace cause

namespace format {

// Formatted with fmt's default for a double, the shortest digits that read back as the same value,
// so 0.5 becomes "0.5". std::to_string would give "0.500000".
Arg::Arg(double v) : text(fmt::format("{}", v)) {}

// Has no fallback row, unlike the cause lookup: an unknown language and a code without a row both
// give an empty view, and the caller cannot tell which it was.
std::string_view Text(Code code, std::string_view language) {
  const auto& formats = Tables().formats;
  auto table = formats.find(Lang(language));
  if (table == formats.end()) return {};
  auto row = table->second.find(code);
  return row == table->second.end() ? std::string_view() : std::string_view(row->second);
}

// Makes one pass over the format and does not scan inserted text again, so an argument that
// contains "%v" is printed as it is. Arguments beyond the last place are ignored.
std::string Fill(std::string_view text, const Args& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The length is tested before the next character is read, so a "%" at the very end is copied
    // as ordinary text. So is a "%" followed by anything other than "v".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'v') {
      // Too few arguments leave a visible mark instead of failing: "%v is required" without
      // arguments gives "%!v(MISSING) is required".
      out += next < args.size() ? args[next].text : std::string("%!v(MISSING)");
      ++next;
      // Steps over the "v", and the loop's own increment steps over the "%". With "CardID" and 3,
      // the format "%v must be greater than %v digits" becomes "CardID must be greater than 3
      // digits".
      ++i;
      continue;
    }
    // Other bytes are copied one by one in order, so multi-byte characters in the translations
    // come through whole.
    out += text[i];
  }
  return out;
}

std::string Format::Description(std::string_view language) const {
  // The text is looked up when it is asked for, so one Format can be shown in several languages
  // from the same stored arguments. Code 1009 with "T-1" gives "[ZH] Updating software for the
  // device T-1 is failed" in "zh".
  auto text = Text(code_, language);
  // An empty result tells Error::Text to keep the cause's text in the log line.
  return text.empty() ? std::string() : Fill(text, args_);
}

}  // namespace format
}  // namespace kova::errors
