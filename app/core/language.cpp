/*
 * Settles the interface language once per process: a stored "language" value if it maps to an
 * offered code, else the first system UI language that does, else English. Other languages than
 * English and Japanese load a JSON table keyed by the English text. T answers with the Japanese
 * argument, the table's translation or the English text. choose only writes the store, and
 * current, table and the picker are cached statics, so a new choice shows only after relaunch
 * starts a new process.
 */
#include "app/core/language.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>

#include "app/core/support.h"

namespace kestrova {

namespace Language {

const QList<Choice>& all() {
  static const QList<Choice> choices = {
      {"en", "English"},       {"ja", "日本語"},        {"ko", "한국어"},
      {"zh-Hans", "简体中文"}, {"zh-Hant", "繁體中文"}, {"es", "Español"},
      {"fr", "Français"},      {"de", "Deutsch"},       {"pt-BR", "Português (Brasil)"},
      {"ru", "Русский"},       {"it", "Italiano"},
  };
  return choices;
}

namespace {
bool isOffered(const QString& code) {
  for (const Choice& c : all()) {
    if (c.code == code) return true;
  }
  return false;
}
}  // namespace

// Offered codes pass unchanged. Otherwise QLocale normalises the identifier: "en-GB" gives "en",
// "zh-TW" (traditional script) gives "zh-Hant", any Portuguese gives "pt-BR", and a name it cannot
// read yields none.
std::optional<QString> match(const QString& identifier) {
  if (isOffered(identifier)) return identifier;
  // QLocale fills in the likely script and region, as the platform's locale data gives them.
  const QLocale locale(identifier);
  if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) {
    return std::nullopt;
  }
  const QString language = QLocale::languageToCode(locale.language());
  if (language == "zh") {
    return locale.script() == QLocale::TraditionalHanScript ? "zh-Hant" : "zh-Hans";
  }
  if (language == "pt") return QString("pt-BR");
  if (isOffered(language)) return language;
  return std::nullopt;
}

// Example: a stored "xx" matches nothing, so the preferred list {"fr-CA", "en-US"} is tried in
// order and gives "fr".
QString resolve(const std::optional<QString>& stored, const QStringList& preferred) {
  if (stored) {
    if (auto code = match(*stored)) return *code;
  }
  for (const QString& entry : preferred) {
    if (auto code = match(entry)) return *code;
  }
  return "en";
}

QHash<QString, QString> loadTable(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
  if (!doc.isObject()) return {};
  QHash<QString, QString> table;
  const QJsonObject object = doc.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    // One non-string value discards the whole table, so every text then shows in English.
    if (!it.value().isString()) return {};
    table.insert(it.key(), it.value().toString());
  }
  return table;
}

QString chosenAtStart() {
  static const QString value = [] {
    const QVariant stored = UserDefaults::store()->value("language");
    return stored.typeId() == QMetaType::QString ? stored.toString() : QString();
  }();
  return value;
}

QString current() {
  static const QString value = [] {
    const QVariant stored = UserDefaults::store()->value("language");
    std::optional<QString> choice;
    if (stored.typeId() == QMetaType::QString) choice = stored.toString();
    return resolve(choice, QLocale::system().uiLanguages());
  }();
  return value;
}

const QHash<QString, QString>& table() {
  static const QHash<QString, QString> value = [] {
    const QString code = current();
    // English reads the English argument and Japanese the Japanese one, so neither needs a table
    // file.
    if (code == "en" || code == "ja") return QHash<QString, QString>();
    return loadTable(Paths::join(Paths::resources(), "Localizations/" + code + ".json"));
  }();
  return value;
}

void choose(const std::optional<QString>& code) {
  auto store = UserDefaults::store();
  // An empty code counts as no choice. The platform's per-application language list is written or
  // removed along with it so the two agree.
  if (code && !code->isEmpty()) {
    store->setValue("language", *code);
    store->setValue("AppleLanguages", QStringList{*code});
  } else {
    store->remove("language");
    store->remove("AppleLanguages");
  }
}

void relaunch() {
  if (!QCoreApplication::instance()) return;
  // Passes the same arguments without the program path. Quitting is queued so it runs after the
  // current event, and a failed start leaves this process running.
  if (QProcess::startDetached(QCoreApplication::applicationFilePath(),
                              QCoreApplication::arguments().mid(1))) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
  }
}

QString Picker::pick(const QString& english, const QString& japanese) const {
  // The Japanese flag wins over any table; a text missing from the table falls back to English.
  if (japanese_) return japanese;
  if (auto it = table_.constFind(english); it != table_.constEnd()) return *it;
  return english;
}

}  // namespace Language

QString formatText(const QString& format, const QStringList& args) {
  QString out;
  out.reserve(format.size());
  qsizetype next = 0;
  // Walks the format once. "%2$@ of %1$@" with {"3","5"} gives "5 of 3". A "%@" beyond the
  // arguments, "%0$@" and out-of-range positions give empty text. A trailing "%", or one followed
  // by anything else, is copied as it is. The "%@" counter ignores positional uses.
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (format[i + 1] == '@') {
      out += next < args.size() ? args[next] : QString();
      ++next;
      ++i;
      continue;
    }
    qsizetype j = i + 1;
    while (j < format.size() && format[j].isDigit()) ++j;
    if (j > i + 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
      const qsizetype index = format.mid(i + 1, j - i - 1).toLongLong() - 1;
      out += index >= 0 && index < args.size() ? args[index] : QString();
      i = j + 1;
      continue;
    }
    out += c;
  }
  return out;
}

bool japanese() {
  static const bool value = Language::current() == "ja";
  return value;
}

QString T(const QString& english, const QString& japanese) {
  // Built on the first call from a copy of the table; later writes to the store never reach it.
  static const Language::Picker picker(kestrova::japanese(), Language::table());
  return picker.pick(english, japanese);
}

QString TFList(const QString& english, const QString& japanese, const QStringList& args) {
  // Translates before formatting, so a table entry keeps the placeholders of its English key.
  return formatText(T(english, japanese), args);
}

}  // namespace kestrova
