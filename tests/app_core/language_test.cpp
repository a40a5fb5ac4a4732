/*
 * Checks the language layer end to end. Language::match maps a system identifier to a supported
 * code, and resolve tries a stored choice first, then the preferred list, then English. Picker, T
 * and TF choose between English, Japanese and a loaded table, and formatText fills the
 * placeholders. loadTable accepts only a JSON object whose values are all strings. choose writes
 * or clears both stored keys and leaves chosenAtStart as it was.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "app/core/language.h"
#include "app/core/support.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

using namespace kestrova;

namespace {

using kestrova::testing::PrintTo;

// One row: the identifier given to match and the code it should yield, where an empty code means
// match returns no value.
struct MatchCase {
  const char* identifier;
  const char* code;  // "" for no answer
  // Printing only the identifier makes a failing row name itself in gtest's output.
  friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.identifier; }
};
class LanguageMatch : public ::testing::TestWithParam<MatchCase> {};
TEST_P(LanguageMatch, Matches) {
  const auto code = Language::match(GetParam().identifier);
  // value_or("") turns a missing answer into "", so the "nl" and "" rows compare against an empty
  // code.
  EXPECT_EQ(code.value_or(""), GetParam().code);
}
// Regions fall back to the base language ("en-GB" gives "en"), Chinese splits by script ("zh-TW"
// gives zh-Hant, "zh-CN" and bare "zh" give zh-Hans), and "pt-PT" maps to "pt-BR".
INSTANTIATE_TEST_SUITE_P(Identifiers, LanguageMatch,
                         ::testing::Values(MatchCase{"ja", "ja"}, MatchCase{"zh-Hant", "zh-Hant"},
                                           MatchCase{"en-GB", "en"}, MatchCase{"fr-CA", "fr"},
                                           MatchCase{"ja-JP", "ja"}, MatchCase{"de-CH", "de"},
                                           MatchCase{"zh-TW", "zh-Hant"},
                                           MatchCase{"zh-CN", "zh-Hans"},
                                           MatchCase{"zh", "zh-Hans"}, MatchCase{"pt-PT", "pt-BR"},
                                           MatchCase{"nl", ""}, MatchCase{"", ""}),
                         [](const auto& info) {
                           // Suite names must be identifiers, so "zh-Hant" becomes "Id_zh_Hant"
                           // and the empty identifier gives "Id_".
                           std::string name = std::string("Id_") + info.param.identifier;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

TEST(Language, StoredChoiceThenPreferredLanguagesThenEnglish) {
  EXPECT_EQ(Language::resolve(QString("ja"), {"en-US"}), "ja");
  EXPECT_EQ(Language::resolve(std::nullopt, {"nl", "de-CH"}), "de");
  // An unknown stored choice is skipped, and then the first list entry that matches wins, so
  // "fr-FR" gives "fr" after "nl" fails.
  EXPECT_EQ(Language::resolve(QString("klingon"), {"nl", "fr-FR"}), "fr");
  EXPECT_EQ(Language::resolve(std::nullopt, {"nl", "sv"}), "en");
  // Pins both the count and the order of all(), with pt-BR at index 8.
  EXPECT_EQ(Language::all().size(), 11);
  EXPECT_EQ(Language::all()[8].code, "pt-BR");
}

TEST(Language, PickerPrefersJapaneseThenTheTableThenEnglish) {
  const QHash<QString, QString> french{{"Stop", "Arrêter"}};
  // The Japanese flag wins over a table that also has the key.
  EXPECT_EQ(Language::Picker(true, french).pick("Stop", "停止"), "停止");
  EXPECT_EQ(Language::Picker(false, french).pick("Stop", "停止"), "Arrêter");
  // A key missing from the table falls back to the English text.
  EXPECT_EQ(Language::Picker(false, french).pick("Play", "プレイ"), "Play");
  EXPECT_EQ(Language::Picker(false, {}).pick("Stop", "停止"), "Stop");
  // This process runs in English (no table).
  EXPECT_EQ(T("Stop", "停止"), "Stop");
  // TF fills "%@" in order, so "52" lands first in the English text.
  EXPECT_EQ(TF("%@ of %@", "%2$@ の %1$@", QString("52"), QString("90")), "52 of 90");
}

TEST(Language, FormatFillsSequentialAndPositionalPlaceholders) {
  // Positional "%2$@" picks the second argument, "%%" prints one percent sign, and a placeholder
  // with no argument becomes empty ("only ").
  EXPECT_EQ(formatText("%2$@ %1$@", {"a", "b"}), "b a");
  EXPECT_EQ(formatText("%@ and %@", {"a", "b"}), "a and b");
  EXPECT_EQ(formatText("100%% of %@", {"x"}), "100% of x");
  EXPECT_EQ(formatText("%@ %@", {"only"}), "only ");
}

TEST(Language, TablesMustBeJsonObjectsOfStrings) {
  kestrova::testing::TempDir dir;
  auto write = [&](const char* name, const QByteArray& text) {
    QFile f(QString::fromStdString((dir / name).string()));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return f.fileName();
  };
  EXPECT_EQ(Language::loadTable(write("good.json", R"({"Stop": "Arrêter"})")).value("Stop"),
            "Arrêter");
  // A non-string value, an array root, broken JSON and a missing file each give an empty table,
  // never a partial one.
  EXPECT_TRUE(Language::loadTable(write("number.json", R"({"Stop": 1})")).isEmpty());
  EXPECT_TRUE(Language::loadTable(write("array.json", R"(["Stop"])")).isEmpty());
  EXPECT_TRUE(Language::loadTable(write("broken.json", "{")).isEmpty());
  EXPECT_TRUE(
      Language::loadTable(QString::fromStdString((dir / "absent.json").string())).isEmpty());
}

TEST(Language, ChooseStoresOrClearsBothKeysWithoutChangingThisRun) {
  const QString atStart = Language::chosenAtStart();
  Language::choose(QString("fr"));
  EXPECT_EQ(UserDefaults::store()->value("language").toString(), "fr");
  // choose also writes the one-item list under "AppleLanguages", next to "language".
  EXPECT_EQ(UserDefaults::store()->value("AppleLanguages").toStringList(), QStringList{"fr"});
  // An empty code removes both keys.
  Language::choose(QString(""));
  EXPECT_FALSE(UserDefaults::store()->contains("language"));
  EXPECT_FALSE(UserDefaults::store()->contains("AppleLanguages"));
  // chosenAtStart keeps its start-up value, so a choice takes effect only on a later launch.
  EXPECT_EQ(Language::chosenAtStart(), atStart);
}

}  // namespace
