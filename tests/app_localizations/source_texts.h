#pragma once

// The English texts the application hands to its text picker, read from its sources the way a
// string extractor reads them: C++ calls of `T`, `TF` and `TFList`, QML calls of `views.t` and
// `views.tf`, and every English/Japanese pair written side by side (a string, a comma, a string
// with Japanese in it), which also finds pairs kept in tables and passed on later.

#include <QMap>
#include <QString>
#include <QStringList>

namespace kestrova::testing {

struct SourceTexts {
  // Each English text with the places ("file:line") it is written.
  QMap<QString, QStringList> texts;
  // Calls whose first argument is not written out as a string: "file:line: argument".
  QStringList unread;
};

// Reads one file's text; `qml` selects QML's string and call forms.
void readTexts(const QString& source, const QString& file, bool qml, SourceTexts& into);
// Every .cpp, .h and .qml file under `folder`, but the text picker's own files.
SourceTexts readTexts(const QString& folder);

}  // namespace kestrova::testing
