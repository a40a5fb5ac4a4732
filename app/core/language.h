#pragma once

// Interface languages and the text picker. English and Japanese are written side by side
// where a text is used; the other languages come from translation tables keyed by the
// English text.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <concepts>
#include <optional>

namespace kestrova {

namespace Language {

struct Choice {
  QString code;
  QString name;
};

// The offered languages in the order the interface lists them.
const QList<Choice>& all();

// The code of `all()` that a stored code or a system language identifier stands for.
std::optional<QString> match(const QString& identifier);

// The interface language for a stored choice and the system's preferred languages.
QString resolve(const std::optional<QString>& stored, const QStringList& preferred);

// A translation table file: a JSON object of strings; anything else gives an empty table.
QHash<QString, QString> loadTable(const QString& path);

// Fixed at first use for the life of the process.
QString current();
QString chosenAtStart();
const QHash<QString, QString>& table();

// Stores or clears (nothing or "") the user's choice; takes effect at the next start.
void choose(const std::optional<QString>& code);
// Starts a new instance of the application and ends this one when that worked.
void relaunch();

// Picks one of the two texts, or the table's translation of the English one.
class Picker {
 public:
  Picker(bool japanese, QHash<QString, QString> table)
      : japanese_(japanese), table_(std::move(table)) {}
  QString pick(const QString& english, const QString& japanese) const;

 private:
  bool japanese_;
  QHash<QString, QString> table_;
};

}  // namespace Language

// Fills "%@" (the next argument), "%1$@", "%2$@", ... (positional) and "%%".
QString formatText(const QString& format, const QStringList& args);

bool japanese();
QString T(const QString& english, const QString& japanese);
QString TFList(const QString& english, const QString& japanese, const QStringList& args);

template <typename... Args>
requires(std::convertible_to<const Args&, QString>&&...) QString
    TF(const QString& english, const QString& japanese, const Args&... args) {
  return TFList(english, japanese, QStringList{QString(args)...});
}

}  // namespace kestrova
