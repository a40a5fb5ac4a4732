// The translation tables against the texts the application shows: every text in each of the
// nine tables, each translation taking the arguments its English text takes, and the tables
// where the built program and an installed tree look for them.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <fstream>

#include "app/core/language.h"
#include "tests/app_localizations/source_texts.h"
#include "tests/support/test_support.h"

// Texts in failure messages as text.
void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[' << list.join(", ").toStdString() << ']';
}

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::SourceTexts;

// The nine table codes, in the order used everywhere below. Each one names `<code>.json` in the
// source tree, is the parameter of every `Table` test, and is one of the files the staging and
// install tests compare.
const QStringList kCodes = {"ko", "zh-Hans", "zh-Hant", "es", "fr", "de", "pt-BR", "ru", "it"};

// `KESTROVA_SOURCE_DIR` is fixed at build time, so the tests read the tables and sources in the
// checkout itself. For example, `tablePath("pt-BR")` gives that folder plus
// "/app/resources/Localizations/pt-BR.json".
QString sourceFolder() {
  return QStringLiteral(KESTROVA_SOURCE_DIR);
}

QString tablePath(const QString& code) {
  return sourceFolder() + "/app/resources/Localizations/" + code + ".json";
}

// A file that cannot be opened reads as empty bytes rather than failing. A missing staged or
// installed table therefore shows up as an inequality naming the path.
QByteArray bytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Function-local static: the application folder is scanned once per test process, and every test
// that compares against the sources shares that one result.
const SourceTexts& appTexts() {
  static const SourceTexts texts = testing::readTexts(sourceFolder() + "/app");
  return texts;
}

// The argument numbers a format fills, in order ("%@" counts on, "%N$@" names N), or what
// keeps formatText from reading it that way.
struct Placeholders {
  QList<int> numbers;
  QString problem;
};

// Walks the text once. "%%" is skipped as a literal percent. "%@" takes the next sequential
// number. "%" followed by digits and "$@" takes the written number. Anything else after a "%"
// records a problem, and the walk goes on. Example: "%2$@ の %1$@" reads digits "2" up to index 2,
// finds "$@", records 2, and jumps past the "@"; then it records 1 the same way.
Placeholders placeholders(const QString& format) {
  Placeholders found;
  int next = 0;
  bool sequential = false;
  bool positional = false;
  for (qsizetype i = 0; i < format.size(); ++i) {
    if (format[i] != u'%') continue;
    // At the last character, `mid` returns an empty string, so a trailing "%" fails both tests and
    // reaches the lone-% branch.
    if (format.mid(i + 1, 1) == u"%") {
      ++i;
    } else if (format.mid(i + 1, 1) == u"@") {
      found.numbers << ++next;
      sequential = true;
      ++i;
    } else {
      qsizetype j = i + 1;
      while (j < format.size() && format[j].isDigit()) ++j;
      // At least one digit is needed, and "$@" must follow it directly. "%$@", "%1$s" and a bare
      // "%1" are all reported as lone percents.
      if (j > i + 1 && format.mid(j, 2) == u"$@") {
        found.numbers << format.mid(i + 1, j - i - 1).toInt();
        positional = true;
        i = j + 1;
      } else {
        found.problem = "a lone % at " + QString::number(i);
      }
    }
  }
  // This is checked after the walk, so mixing the two forms replaces any earlier lone-% message.
  if (sequential && positional) found.problem = "both %@ and %N$@";
  return found;
}

// The comparison below ignores order and repeats. A translation with "%2$@ … %1$@" matches an
// English "%@ … %@", since both give {1, 2}. A translation that uses "%1$@" twice gives {1} and
// fails.
QList<int> sortedUnique(QList<int> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// Comments are skipped and adjacent literals are joined. Escapes are decoded, raw strings are
// read, and digit separators and a ',' character literal do not start a pair. {"not", "a pair"} is
// not taken because its second string has no Japanese. Line numbers count from the raw string's
// first, empty line, so the call starting on its fourth line is reported as "model.cpp:4".
TEST(SourceTexts, ReadsEveryFormTheApplicationWritesTextsIn) {
  SourceTexts texts;
  testing::readTexts(R"src(
      // T("In a comment", "コメント")
      /* T("In a block comment", "ブロック") */
      QString a = T("Joined " "across lines",
                    "日本語");
      QString b = TF("%@ is \"quoted\"\n", "%@ は", name);
      throw Failure(TFList(R"(Raw text)", "生", {}));
      struct Advice { const char* english; const char* japanese; };
      const Advice table[] = {{"Kept in a table", "表にある"}, {"not", "a pair"}};
      const char c = ','; constexpr int big = 1'000;
      QString d = T(advice.english, advice.japanese);
  )src",
                     "model.cpp", false, texts);
  // QML form: '+' joins double- and single-quoted pieces. A variable first argument goes to
  // `unread`, and the call inside the trailing // comment is ignored.
  testing::readTexts(R"src(
      Text { text: views.t("Joined " + 'in QML', "日本語") }
      Text { text: views.tf("%@ left", "残り %@", [count]) }
      Text { text: views.t(label, "x") }  // views.t("Commented", "コメント")
  )src",
                     "Page.qml", true, texts);

  // `QMap` keys come back sorted, so the two texts starting with '%' sort ahead of the letters.
  EXPECT_EQ(texts.texts.keys(), (QStringList{"%@ is \"quoted\"\n", "%@ left", "Joined across lines",
                                             "Joined in QML", "Kept in a table", "Raw text"}));
  EXPECT_EQ(texts.texts.value("Joined across lines"), QStringList{"model.cpp:4"});
  EXPECT_EQ(texts.unread, (QStringList{"model.cpp:11: advice.english", "Page.qml:4: label"}));
}

// Only calls that forward a variable may pass texts written elsewhere. Every new call with a
// non-literal first argument changes this list and fails the test until it is added.
TEST(SourceTexts, OnlyTheForwardingCallsHandOnTextsWrittenElsewhere) {
  // The window's picker forwards the texts QML wrote; the session's advice is a table of
  // pairs, which the pair rule reads. Any other call must write its text where it calls.
  QStringList calls;
  for (const QString& call : appTexts().unread)
    calls << call.section(':', 0, 0) + ":" + call.section(": ", 1);
  calls.sort();
  EXPECT_EQ(calls, (QStringList{"core/reports.cpp:advice.english", "views/views.cpp:english",
                                "views/views.cpp:english"}));
  // A floor on the count, so that a reader finding next to nothing cannot let the table tests pass
  // vacuously.
  EXPECT_GT(appTexts().texts.size(), 200);
}

class Table : public ::testing::TestWithParam<QString> {
 protected:
  // The table is read through the application's own loader, not with a JSON parse of the test's
  // own.
  QHash<QString, QString> table() const { return Language::loadTable(tablePath(GetParam())); }
};

TEST_P(Table, IsReadByTheApplicationWhole) {
  const QJsonDocument document = QJsonDocument::fromJson(bytes(tablePath(GetParam())));
  ASSERT_TRUE(document.isObject());
  // Equal counts mean the loader kept every key the JSON object holds; an entry the loader skips
  // makes the sizes differ.
  EXPECT_EQ(table().size(), document.object().size());
}

TEST_P(Table, TranslatesEveryTextWithItsArguments) {
  const QHash<QString, QString> translations = table();
  ASSERT_FALSE(translations.isEmpty());
  QStringList faults;
  for (auto it = appTexts().texts.cbegin(); it != appTexts().texts.cend(); ++it) {
    const QString& english = it.key();
    // Only the first place a text is written is quoted in a fault.
    const QString where = " (" + it.value().first() + ")";
    if (!translations.contains(english)) {
      faults << "missing: " + english + where;
      continue;
    }
    const QString translated = translations.value(english);
    const Placeholders wanted = placeholders(english);
    const Placeholders given = placeholders(translated);
    // The English text is allowed to be whitespace only, and then so is its translation; otherwise
    // a blank translation is a fault. Only the translation's placeholder problem is checked,
    // because the English text's numbers are the reference.
    if (translated.trimmed().isEmpty() && !english.trimmed().isEmpty()) {
      faults << "empty: " + english + where;
    } else if (!given.problem.isEmpty()) {
      faults << given.problem + ": " + translated + where;
    } else if (sortedUnique(given.numbers) != sortedUnique(wanted.numbers)) {
      faults << "other arguments: " + translated + where;
    }
  }
  // Every fault is collected before reporting, so one run lists all gaps; only the first 20 are
  // printed.
  EXPECT_TRUE(faults.isEmpty()) << faults.size() << " faults, the first:\n"
                                << faults.mid(0, 20).join('\n').toStdString();
}

// The reverse direction: a key no source text uses anymore is reported, so the tables shrink with
// the application.
TEST_P(Table, HoldsNoTextTheApplicationNoLongerShows) {
  QStringList stale;
  for (const QString& english : table().keys()) {
    if (!appTexts().texts.contains(english)) stale << english;
  }
  EXPECT_TRUE(stale.isEmpty()) << stale.join('\n').toStdString();
}

// gtest parameter names allow only letters, digits and '_', so the hyphenated codes are rewritten:
// "zh-Hans" becomes "zh_Hans". The other codes are used as they are.
INSTANTIATE_TEST_SUITE_P(Languages, Table, ::testing::ValuesIn(kCodes), [](const auto& info) {
  return info.param.toStdString() == "zh-Hans"   ? std::string("zh_Hans")
         : info.param.toStdString() == "zh-Hant" ? std::string("zh_Hant")
         : info.param.toStdString() == "pt-BR"   ? std::string("pt_BR")
                                                 : info.param.toStdString();
});

TEST(Placeholders, ReadTheFormsFormatTextFills) {
  EXPECT_EQ(placeholders("%@ of %@").numbers, (QList<int>{1, 2}));
  EXPECT_EQ(placeholders("%2$@ の %1$@").numbers, (QList<int>{2, 1}));
  EXPECT_TRUE(placeholders("100%% sure").numbers.isEmpty());
  EXPECT_TRUE(placeholders("100%% sure").problem.isEmpty());
  EXPECT_FALSE(placeholders("50 % of %@").problem.isEmpty());
  EXPECT_FALSE(placeholders("%1$@ and %@").problem.isEmpty());
}

// The program finds its resources in share/kestrova beside the folder it runs from.
TEST(Tables, AreStagedWhereTheBuiltProgramLooks) {
  // `cleanPath` resolves the "..". A program at `build/bin/kestrova` looks in
  // `build/share/kestrova`.
  const QString resources =
      QDir::cleanPath(QFileInfo(KESTROVA_PROGRAM).absolutePath() + "/../share/kestrova");
  for (const QString& code : kCodes) {
    const QString staged = resources + "/Localizations/" + code + ".json";
    EXPECT_EQ(bytes(staged), bytes(tablePath(code))) << staged.toStdString();
  }
}

TEST(Tables, AreInstalledUnderShareKestrova) {
  // Only the "resources" component is installed, into a fresh prefix. An empty status means the
  // install did not end within 120 s.
  testing::TempDir prefix;
  testing::ChildProcess install({KESTROVA_CMAKE, "--install", KESTROVA_BINARY_DIR, "--component",
                                 "resources", "--prefix", prefix.path().string()});
  const auto status = install.wait(120s);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(*status, 0) << install.output() << install.errorOutput();
  for (const QString& code : kCodes) {
    const QString installed = QString::fromStdString(prefix.path().string()) +
                              "/share/kestrova/Localizations/" + code + ".json";
    EXPECT_EQ(bytes(installed), bytes(tablePath(code))) << installed.toStdString();
  }
}

// The real program with German chosen: its stream advice comes out of the German table,
// arguments in the places the German texts give them.
TEST(Program, SpeaksTheLanguageTheUserChose) {
  // `HOME` and `XDG_CONFIG_HOME` point into the temporary folder, so the settings file written
  // here is the one read. `LANGUAGE=en` and `LC_ALL=C.UTF-8` keep the environment from choosing
  // German, which leaves the stored `language=de` as the only way German is chosen.
  testing::TempDir home;
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  write(home / ".config/Kestrova/Kestrova.ini", "[General]\nlanguage=de\n");
  std::string log;
  // Three log lines at 30 fps shown, against the 90 passed on the command line. These give the two
  // arguments of the expected finding, "30" and "90".
  for (const char* at : {"10:00:01.000", "10:00:02.000", "10:00:03.000"}) {
    log += std::string(at) + " [INFO] Kestrova: headset: 30.0 fps shown, 0 video losses\n";
  }
  write(home / "session.log", log);

  testing::ChildProcess program(
      {KESTROVA_PROGRAM, "--headset-report", (home / "session.log").string(), "90"},
      {{"HOME", home.path().string()},
       {"XDG_CONFIG_HOME", (home / ".config").string()},
       {"QT_QPA_PLATFORM", "offscreen"},
       {"LANGUAGE", "en"},
       {"LC_ALL", "C.UTF-8"}});
  ASSERT_EQ(program.wait(60s), 0) << program.errorOutput();

  // The expected advice is built from the German table with `formatText`, so the test checks that
  // translated texts are used, not their wording. If a key were missing, `value` would give an
  // empty string; the assert on `finding` catches that before a vacuous comparison.
  const QHash<QString, QString> de = Language::loadTable(tablePath("de"));
  const QString finding = formatText(
      de.value("The headset shows %@ of the %@ frames a second the Mac makes: the stream is held "
               "up on the way."),
      {"30", "90"});
  const QStringList tries{
      de.value("connect the headset with a USB cable"),
      de.value("put the Mac on Ethernet (a cable to the router)"),
      de.value("have the headset on the router's 5 or 6 GHz band with 80 MHz channels or wider, "
               "near the router")};
  const QString advice = formatText(de.value("%@ Try: %@."), {finding, tries.join(de.value("; "))});
  ASSERT_FALSE(finding.isEmpty());
  // The program prints the advice as its own line, indented four spaces.
  EXPECT_NE(QString::fromStdString(program.output()).indexOf("    advice: " + advice + "\n"), -1)
      << program.output() << "\nwanted: " << advice.toStdString();
}

}  // namespace
}  // namespace kestrova
