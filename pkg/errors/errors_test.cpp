/*
 * Checks that error values keep their identity, code and trace when they are wrapped, recoded,
 * listed or printed, and that the lookups give the wanted text in each language. The error tests
 * build values through the public functions and compare pointers, codes and log lines. The text
 * tests run from tables of language, code and wanted text, then sweep the shared codes to tell
 * translations from bracketed English. Wanted strings repeat the stored wording, so a reworded
 * text has to be changed here as well.
 */
#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace kova::errors {
namespace {

TEST(Errors, CauseTextAndLogLine) {
  auto e = Cause(cause::DeviceNotFound);
  EXPECT_EQ(e->Description(""), "No such device");
  EXPECT_EQ(e->Description("en"), "No such device");
  // Searching backwards from position 0 can match at the start only, which makes this a prefix
  // check. The rest of the line holds the file and line number and is left out.
  EXPECT_EQ(e->Text().rfind("[DESCRIPTION]: No such device [ERROR]: No such device, [TRACE]: func: ", 0), 0u);
}

// Equality between references here compares pointers, so the checks tell the same object from an
// equal copy.
TEST(Errors, WrapKeepsTheSameValueAndCodesNeverChangeInPlace) {
  auto first = Cause(cause::DeviceNotFound);
  error as_error = first;
  EXPECT_EQ(Wrap(as_error), first);
  auto recoded = WithCause(Wrap(as_error), cause::DeviceNotRespond);
  EXPECT_EQ(first->code(), cause::DeviceNotFound) << "a shared value is never changed";
  EXPECT_EQ(recoded->code(), cause::DeviceNotRespond);
  // The recoded error keeps the first trace and underlying pointer, so it still names the place of
  // the original failure.
  EXPECT_EQ(recoded->trace(), first->trace());
  EXPECT_EQ(recoded->underlying(), first->underlying());
  auto reformatted = WithFormat(first, format::FieldRequired, {"Email"});
  EXPECT_FALSE(first->format().has_value());
  EXPECT_EQ(reformatted->Description("en"), "Email is required");
  // Wrap gives null for no error, which leaves WithCause without a trace or underlying error to
  // copy. It makes a fresh error with the text of 5000 beneath the requested code.
  auto fresh = WithCause(Wrap(nullptr), cause::UserNotFound);
  EXPECT_EQ(fresh->code(), cause::UserNotFound);
  EXPECT_EQ(Text(fresh->underlying()), "Internal error");
}

TEST(Errors, SystemFailuresAreKnownByTheirCode) {
  auto taken = System("listen tcp :5000: bind", std::make_error_code(std::errc::address_in_use));
  // Comparing with std::errc goes through std::error_condition, so the meaning of the code is
  // matched and not a number tied to one category.
  EXPECT_EQ(SystemCode(taken), std::errc::address_in_use);
  EXPECT_EQ(Text(taken), "listen tcp :5000: bind: " + std::make_error_code(std::errc::address_in_use).message());
  // The same meaning in words alone carries no code. The default std::error_code is zero and
  // converts to false.
  EXPECT_FALSE(SystemCode(New("bind: address already in use")));
  EXPECT_FALSE(SystemCode(nullptr));
  // SystemCode looks at the outer value and does not search the underlying error, so the code has
  // to be read before the failure is wrapped.
  EXPECT_FALSE(SystemCode(Wrap(taken)));
}

TEST(Errors, AppendIsFlat) {
  // A null first argument starts a new list, and the plain failure is wrapped on entry, which is
  // where its code 5000 comes from.
  auto list = Append(nullptr, New("boom"));
  ASSERT_EQ(list->members().size(), 1u);
  EXPECT_EQ(CodeOf(list->members()[0]), cause::InternalError);
  auto other = Append(Cause(cause::DeviceNotFound), Cause(cause::UserNotFound));
  // The second list gives up its two members, so the first grows from 1 to 3 and is returned as
  // the same object.
  EXPECT_EQ(Append(list, other), list);
  EXPECT_EQ(list->members().size(), 3u);
  EXPECT_EQ(ErrorOrNil(std::make_shared<Errors>()), nullptr);
}

struct TextCase {
  const char* language;
  int code;
  const char* want;
};

TEST(Texts, CauseLookup) {
  // Codes 1000 and 4242 have no row, and 9000 and 9001 have one in English alone; such a lookup
  // falls back to the language's own text of 5000. The last four rows show that a language key
  // must match exactly, with no folding of case or region.
  const TextCase cases[] = {
      {"", 4000, "No such device"},
      {"en", 4000, "No such device"},
      {"fr", 4016, "[FR] Device is offline"},
      {"de", 9000, "Interner Fehler"},
      {"en", 9000, "Parameter error on capture biometrics"},
      {"", 9001, "Undefined capture result"},
      {"tr", 9001, "Dahili Hata"},
      {"ja", 4000, "[JA] No such device"},
      {"ja", 4010, "無効なユーザー名/パスワード"},
      {"ja", 4017, "端末がビジー状態ですしばらくして、もう一度試してください"},
      {"tr", 4017, "Cihaz meşgul. Bir süre sonra deneyin"},
      {"en", 1000, "Internal error"},
      {"ko", 1000, "내부 오류"},
      {"en", 4242, "Internal error"},
      {"ko", 5001, "장치가 응답하지 않습니다."},
      {"ko", 5021, "[KO] Users with the same UserID are not allowed"},
      {"es", 5001, "El dispostivo no responde"},
      {"es", 4016, "El dispositivo está desconectado"},
      {"es", 5022, "[ES] User with the same GUID are not allowed"},
      {"zh", 5015, "一个或多个字段包含错误的数据。请检查并重试"},
      {"zh", 4018, "[ZH] Operation is not allowed"},
      {"de", 5018, "[DE] Card with this Card ID already exists"},
      {"de", 4016, "Gerät ist offline"},
      {"ar", 5000, "[AR] Internal error"},
      {"it", 6003, "[IT] File size limit is exceeded"},
      {"EN", 4000, ""},
      {"en-US", 4000, ""},
      {"en_GB", 5000, ""},
      {"pt", 5000, ""},
  };
  for (const auto& c : cases) {
    // The cast lets the table hold numbers that the enumeration does not name, such as 4242.
    EXPECT_EQ(cause::Text(static_cast<cause::Code>(c.code), c.language), c.want) << c.language << " " << c.code;
  }
}

struct FormatCase {
  const char* language;
  int code;
  format::Args args;
  const char* want;
};

TEST(Texts, FormatLookup) {
  // Covers text and integer arguments, a missing argument, a code without a row and unknown
  // languages. Unlike causes, formats have no fallback row, so 5000 gives an empty text. The
  // double spaces in the ko and de rows belong to the stored texts.
  const FormatCase cases[] = {
      {"", 1003, {"UserID", "u7"}, "User with this UserID u7 does not exist"},
      {"zh", 1009, {"T-1"}, "[ZH] Updating software for the device T-1 is failed"},
      {"ko", 1000, {"UserID", 42}, "UserID 42 사용자가 이미  있습니다."},
      {"de", 1011, {"u1"}, "Der Nutzer mit der folgenden NutzerID existiert bereits:  u1"},
      {"ja", 1011, {"u1"}, "次のユーザーIDは、既に登録されています u1"},
      {"ja", 1008, {"Email"}, "[JA] Email is required"},
      {"es", 1000, {"UserID", "9"}, "El usuario con este UserID 9 ya existe"},
      {"en", 1005, {"CardID", 3}, "CardID must be greater than 3 digits"},
      {"en", 1008, {}, "%!v(MISSING) is required"},
      {"en", 5000, {}, ""},
      {"EN", 1008, {"x"}, ""},
      {"de-DE", 1008, {"x"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format::Format(static_cast<format::Code>(c.code), c.args).Description(c.language), c.want)
        << c.language << " " << c.code;
  }
}

// Which rows of each language are bracketed English, and which are translations.
TEST(Texts, EveryLanguageHasEveryRow) {
  // 9000 and 9001 are left out because the other languages answer them with their text of 5000,
  // not with a bracketed row.
  const std::vector<int> causes = {4000, 4001, 4002, 4003, 4004, 4005, 4006, 4007, 4008, 4009, 4010, 4011,
                                   4012, 4013, 4014, 4015, 4016, 4017, 4018, 5000, 5001, 5002, 5003, 5004,
                                   5005, 5006, 5007, 5008, 5009, 5010, 5011, 5012, 5013, 5014, 5015, 5016,
                                   5017, 5018, 5019, 5020, 5021, 5022, 6000, 6001, 6002, 6003};
  // The causes that ja and tr translate; their other rows must come back as bracketed English.
  const std::vector<int> few = {5000, 5001, 4010, 4012, 4017};
  struct Expect {
    const char* language;
    std::set<int> translated_causes;
    std::set<int> translated_formats;
  };
  // Turns a list of gaps into the full set of translated codes. A code added to the sweep
  // therefore counts as translated in ko, es, zh and de until it is named as a gap.
  auto except = [](const std::vector<int>& from, const std::set<int>& drop) {
    std::set<int> out;
    for (int c : from) {
      if (!drop.contains(c)) out.insert(c);
    }
    return out;
  };
  std::vector<int> formats;
  for (int f = 1000; f <= 1011; ++f) formats.push_back(f);
  const std::set<int> six = {5018, 4018, 5019, 5020, 5021, 5022};
  const Expect expects[] = {
      {"ko", except(causes, {5021, 5022}), except(formats, {})},
      {"es", except(causes, {5021, 5022}), except(formats, {})},
      {"zh", except(causes, six), except(formats, {1009, 1010})},
      {"de", except(causes, six), except(formats, {1009, 1010})},
      {"ja", {few.begin(), few.end()}, {1011}},
      {"tr", {few.begin(), few.end()}, {1011}},
      {"fr", {}, {}},
      {"it", {}, {}},
      {"ar", {}, {}},
  };
  // The search resumes two characters after a hit, past the whole place, so "%v %v" counts as 2.
  auto count_places = [](std::string_view text) {
    size_t n = 0;
    for (auto p = text.find("%v"); p != std::string_view::npos; p = text.find("%v", p + 2)) ++n;
    return n;
  };
  for (const auto& e : expects) {
    std::string prefix = "[" + std::string(e.language) + "] ";
    // The cast keeps a negative char out of std::toupper, which accepts unsigned char values and
    // EOF. "[ko] " becomes "[KO] ".
    for (auto& ch : prefix) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (int c : causes) {
      auto code = static_cast<cause::Code>(c);
      auto text = std::string(cause::Text(code, e.language));
      auto english = std::string(cause::Text(code, "en"));
      if (e.translated_causes.contains(c)) {
        EXPECT_FALSE(text.starts_with("[")) << e.language << " " << c;
        // English pasted in as a translation would pass the bracket check, so the text is compared
        // with English too.
        EXPECT_NE(text, english) << e.language << " " << c;
      } else {
        EXPECT_EQ(text, prefix + english) << e.language << " " << c;
      }
    }
    for (int f : formats) {
      auto code = static_cast<format::Code>(f);
      auto text = std::string(format::Text(code, e.language));
      auto english = std::string(format::Text(code, "en"));
      // With fewer places a translation would lose an argument, and with more it would print the
      // missing-argument mark. The count says nothing about the order of the places.
      EXPECT_EQ(count_places(text), count_places(english)) << e.language << " " << f;
      if (e.translated_formats.contains(f)) {
        EXPECT_FALSE(text.starts_with("[")) << e.language << " " << f;
      } else {
        EXPECT_EQ(text, prefix + english) << e.language << " " << f;
      }
    }
  }
}

TEST(Errors, UndefinedAndFormattedErrors) {
  auto undefined = Cause(cause::Undefined);
  // Undefined has no English row, so the underlying text is the special one, while the description
  // falls back to that of 5000.
  EXPECT_EQ(Text(undefined->underlying()), "undefined internal error");
  EXPECT_EQ(undefined->Description("en"), "Internal error");
  EXPECT_NE(undefined->Text().find("[DESCRIPTION]: Internal error [ERROR]: undefined internal error"),
            std::string::npos);

  auto formatted = Wrapf(format::UserNotExist, {"UserID", "u7"});
  EXPECT_EQ(formatted->code(), cause::InternalError);
  EXPECT_EQ(formatted->Description(""), "User with this UserID u7 does not exist");
  EXPECT_EQ(formatted->Description("fr"), "[FR] User with this UserID u7 does not exist");
  // The log's description comes from the English format text, while the error part stays the text
  // of 5000 that Wrapf puts underneath.
  EXPECT_EQ(
      formatted->Text().rfind("[DESCRIPTION]: User with this UserID u7 does not exist [ERROR]: Internal error", 0), 0u);

  auto reformatted = WithFormat(Cause(cause::UserNotFound), format::FieldRequired, {"Email"});
  // Adding a format changes what people read but keeps the code, so callers can still branch on
  // UserNotFound.
  EXPECT_EQ(reformatted->code(), cause::UserNotFound);
  EXPECT_EQ(reformatted->Description("es"), "Email es requerido");
}

TEST(Errors, TraceNamesTheCallingLine) {
  // Holds the number of the next line, so the call to Cause must stay directly below.
  const int line = __LINE__ + 1;
  auto e = Cause(cause::DeviceNotFound);
  EXPECT_EQ(e->trace(), "func: " + std::string(__FILE__) + ", line: " + std::to_string(line));
  EXPECT_EQ(e->Text(), "[DESCRIPTION]: No such device [ERROR]: No such device, [TRACE]: " + e->trace());
}

TEST(Errors, UnwrapGivesTextsForPeople) {
  // A foreign failure's own words are kept from people; they get the text of 5000 in their
  // language.
  EXPECT_EQ(Unwrap(New("socket closed"), "de"), "Interner Fehler");
  EXPECT_EQ(Unwrap(nullptr, "fr"), "[FR] Internal error");
  EXPECT_EQ(Unwrap(ErrorRef(), "ko"), "내부 오류");
  EXPECT_EQ(Unwrap(Cause(cause::DeviceOffline), "zh"), "设备离线");
  // The code has a row, but the unknown language key gives an empty text instead of falling back
  // to English.
  EXPECT_EQ(Unwrap(Cause(cause::DeviceOffline), "EN"), "");

  auto list = std::make_shared<Errors>();
  list->Add(Cause(cause::DeviceNotFound));
  list->Add(New("foreign"));
  // The foreign member adds neither text nor an empty line, because it was put in with Add and
  // never wrapped.
  EXPECT_EQ(Unwrap(list, "en"), "No such device\n");
  EXPECT_EQ(Unwrap(std::make_shared<Errors>(), "en"), "");
}

TEST(Errors, ListTexts) {
  auto single = std::make_shared<Errors>();
  single->Add(New("boom"));
  // Add stores the plain failure unwrapped, so the log line has "undefined" where a coded error
  // has its description and trace.
  EXPECT_EQ(single->Text(), "[DESCRIPTION]: undefined [ERROR]: boom, [TRACE]: undefined");

  auto two = Append(Cause(cause::DeviceNotFound), Cause(cause::UserNotFound));
  const auto& m = two->members();
  ASSERT_EQ(m.size(), 2u);
  // With two members each text ends in a line feed, the last one included.
  EXPECT_EQ(two->Text(), m[0]->Text() + "\n" + m[1]->Text() + "\n");
  EXPECT_EQ(std::make_shared<Errors>()->Text(), "");

  // A coded error over a list or another coded error shows the inner text only.
  auto over_list = Wrap(two);
  // The new error has code 5000, yet its log text is the list's alone, without a line for the
  // wrapper.
  EXPECT_EQ(over_list->code(), cause::InternalError);
  EXPECT_EQ(over_list->Text(), two->Text());
}

TEST(Errors, AppendKeepsEveryFailure) {
  auto inner = Append(Cause(cause::DeviceNotFound), {Cause(cause::UserNotFound), New("x")});
  ASSERT_EQ(inner->members().size(), 3u);

  // A list hidden behind a code is flattened, not lost.
  auto outer = Append(nullptr, {Wrap(inner), nullptr, ErrorsRef(), std::make_shared<Errors>()});
  // The wrapped list gives its three members; the null error, the null list and the empty list add
  // nothing.
  ASSERT_EQ(outer->members().size(), 3u);
  EXPECT_TRUE(IsCause(outer->members()[0], {cause::DeviceNotFound}));
  // The foreign failure got code 5000 in the first Append and moves over as it is, without a
  // second wrapper.
  EXPECT_TRUE(IsCause(outer->members()[2], {cause::InternalError}));

  auto from_foreign = Append(New("first"), New("second"));
  ASSERT_EQ(from_foreign->members().size(), 2u);
  // Wrapping keeps the foreign value underneath, so its text can still be reached.
  EXPECT_EQ(Text(AsError(from_foreign->members()[0])->underlying()), "first");

  ErrorsRef grown;
  // Append cannot fill a null reference in place, so the list it makes has to be assigned back.
  grown = Append(grown, Cause(cause::DeviceOffline));
  auto same = Append(grown, Cause(cause::DeviceIsBusy));
  EXPECT_EQ(same, grown);
  EXPECT_EQ(grown->members().size(), 2u);
  EXPECT_EQ(ErrorOrNil(grown), error(grown));
  EXPECT_EQ(ErrorOrNil(ErrorsRef()), nullptr);
}

TEST(Errors, IsCauseAndIs) {
  auto device = Cause(cause::DeviceNotFound);
  auto list = Append(nullptr, device);
  struct Case {
    const char* name;
    error err;
    std::initializer_list<cause::Code> codes;
    bool want;
  };
  // IsCause looks at the value itself: it does not search a list, and a foreign failure does not
  // match 5000 even though CodeOf would answer 5000 for it.
  const Case cases[] = {
      {"own code", device, {cause::DeviceNotFound}, true},
      {"one of several", device, {cause::UserNotFound, cause::DeviceNotFound}, true},
      {"other code", device, {cause::UserNotFound}, false},
      {"inside a list", list, {cause::DeviceNotFound}, false},
      {"foreign", New("No such device"), {cause::InternalError}, false},
      {"none", nullptr, {cause::InternalError}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCause(c.err, c.codes), c.want) << c.name;

  auto a = Cause(cause::DeviceNotFound);
  auto b = Cause(cause::DeviceNotFound);
  // The two errors share a code but were made on different lines, so their traces and therefore
  // their texts differ.
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(a, a));
  EXPECT_TRUE(Is(New("x"), New("x")));
  EXPECT_TRUE(Is(nullptr, nullptr));
  EXPECT_FALSE(Is(a, nullptr));
  EXPECT_FALSE(Is(nullptr, a));
}

TEST(Errors, CodeOfAndResult) {
  EXPECT_EQ(CodeOf(New("x")), cause::InternalError);
  EXPECT_EQ(CodeOf(Cause(cause::SizeLimit)), cause::SizeLimit);
  Result<int> ok = 5;
  // The templated constructor takes the coded reference directly. Without it two user-defined
  // conversions would be needed, to error and then to Result, and copy-initialisation allows one.
  Result<int> failed = Cause(cause::SizeLimit);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  // Success is reported as a null error, so err() can be called without checking ok() first.
  EXPECT_EQ(ok.err(), nullptr);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(IsCause(failed.err(), {cause::SizeLimit}));
}

}  // namespace
}  // namespace kova::errors
