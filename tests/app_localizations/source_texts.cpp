/*
 * Gathers the interface texts of a source tree for the localization tests. Each .cpp, .h or .qml
 * file is cut into tokens (texts, names, single marks and, in C++, quoted characters), with
 * comments dropped and each token keeping its line. Two shapes are sought among them. The first is
 * a text as the first argument of a picker call, followed by a comma; such a text is recorded with
 * its file:line, and any other first argument goes to `unread` as written. The second is a text,
 * then a comma, then a text with Japanese characters; the first of the two is recorded as well.
 * readTexts(folder) walks the tree and merges every file into one SourceTexts.
 */
#include "tests/app_localizations/source_texts.h"

#include <QDirIterator>
#include <QFile>

#include <optional>

namespace kestrova::testing {

namespace {

struct Token {
  // `text` is a string's content after escapes, `name` a run of letters, digits and '_' (numbers
  // too), `mark` one other non-space character, and `character` a single-quoted C++ literal.
  enum Kind { text, name, mark, character } kind;
  QString value;
  int line;
};

bool nameChar(QChar c) {
  return c.isLetterOrNumber() || c == u'_';
}

// Kana, CJK ideographs and the full-width forms and punctuation of Japanese writing.
bool japanese(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if ((u >= 0x3000 && u <= 0x30FF) || (u >= 0x4E00 && u <= 0x9FFF) ||
        (u >= 0xFF00 && u <= 0xFFEF)) {
      return true;
    }
  }
  return false;
}

QChar unescape(QChar c) {
  switch (c.unicode()) {
    case u'n':
      return u'\n';
    case u't':
      return u'\t';
    default:
      return c;
  }
}

QList<Token> tokenize(const QString& src, bool qml) {
  QList<Token> tokens;
  int line = 1;
  qsizetype i = 0;
  const qsizetype n = src.size();
  // Moves `i` forward and counts every newline it passes, so each token gets the line where it
  // starts.
  auto advance = [&](qsizetype to) {
    for (; i < to && i < n; ++i) {
      if (src[i] == u'\n') ++line;
    }
  };
  while (i < n) {
    const QChar c = src[i];
    if (src.mid(i, 2) == u"//") {
      const qsizetype end = src.indexOf(u'\n', i);
      // Stops at the newline rather than past it, so the newline is counted on the next pass.
      advance(end < 0 ? n : end);
      continue;
    }
    if (src.mid(i, 2) == u"/*") {
      const qsizetype end = src.indexOf(u"*/", i + 2);
      advance(end < 0 ? n : end + 2);
      continue;
    }
    // A C++ raw string: R"delimiter( ... )delimiter".
    if (!qml && c == u'R' && i + 1 < n && src[i + 1] == u'"' && (i == 0 || !nameChar(src[i - 1]))) {
      const qsizetype open = src.indexOf(u'(', i + 2);
      const QString close = u')' + src.mid(i + 2, open - i - 2) + u'"';
      const qsizetype end = src.indexOf(close, open);
      const int at = line;
      tokens.append({Token::text, src.mid(open + 1, end - open - 1), at});
      advance(end + close.size());
      continue;
    }
    // A digit separator (1'000) continues a number.
    if (!qml && c == u'\'' && !tokens.isEmpty() && tokens.last().kind == Token::name &&
        tokens.last().value.front().isDigit() && i > 0 && nameChar(src[i - 1])) {
      qsizetype j = i + 1;
      while (j < n && nameChar(src[j])) ++j;
      tokens.last().value += src.mid(i, j - i);
      advance(j);
      continue;
    }
    if (c == u'"' || c == u'\'') {
      const int at = line;
      QString value;
      qsizetype j = i + 1;
      while (j < n && src[j] != c) {
        if (src[j] == u'\\' && j + 1 < n) {
          value += unescape(src[j + 1]);
          j += 2;
        } else {
          value += src[j++];
        }
      }
      // In C++ a quoted character is no text of the interface.
      tokens.append({qml || c == u'"' ? Token::text : Token::character, value, at});
      advance(j + 1);
      continue;
    }
    if (nameChar(c)) {
      qsizetype j = i;
      while (j < n && nameChar(src[j])) ++j;
      tokens.append({Token::name, src.mid(i, j - i), line});
      advance(j);
      continue;
    }
    // Spaces are dropped; every other character becomes a mark of its own, so "::" gives two
    // marks.
    if (!c.isSpace()) tokens.append({Token::mark, QString(c), line});
    advance(i + 1);
  }
  return tokens;
}

// A text written as adjacent strings (C++) or strings joined by "+" (QML), from `at`.
std::optional<QString> written(const QList<Token>& tokens, qsizetype& at, bool qml) {
  QString value;
  bool any = false;
  // Joins consecutive text tokens, which is how the tokenizer presents C++'s adjacent literals. In
  // QML a "+" is skipped only when a text follows it, so `"a" + name` stops after "a". `at` is
  // left on the first token after the text.
  while (at < tokens.size() && tokens[at].kind == Token::text) {
    value += tokens[at].value;
    any = true;
    ++at;
    if (qml && at + 1 < tokens.size() && tokens[at].value == u"+" &&
        tokens[at].kind == Token::mark && tokens[at + 1].kind == Token::text) {
      ++at;
    }
  }
  if (!any) return std::nullopt;
  return value;
}

bool is(const QList<Token>& tokens, qsizetype at, Token::Kind kind, QStringView value) {
  return at < tokens.size() && tokens[at].kind == kind && tokens[at].value == value;
}

// Where a picker call's first argument starts, when `at` begins one.
std::optional<qsizetype> callAt(const QList<Token>& tokens, qsizetype at, bool qml) {
  // QML pickers are views.t( and views.tf(; C++ pickers are T(, TF( and TFList(. The returned
  // index is the token after the opening parenthesis.
  if (qml) {
    if (is(tokens, at, Token::name, u"views") && is(tokens, at + 1, Token::mark, u".") &&
        (is(tokens, at + 2, Token::name, u"t") || is(tokens, at + 2, Token::name, u"tf")) &&
        is(tokens, at + 3, Token::mark, u"(")) {
      return at + 4;
    }
    return std::nullopt;
  }
  const bool picker = is(tokens, at, Token::name, u"T") || is(tokens, at, Token::name, u"TF") ||
                      is(tokens, at, Token::name, u"TFList");
  if (picker && is(tokens, at + 1, Token::mark, u"(")) return at + 2;
  return std::nullopt;
}

}  // namespace

void readTexts(const QString& source, const QString& file, bool qml, SourceTexts& into) {
  const QList<Token> tokens = tokenize(source, qml);
  // A place is recorded once per text, even when several shapes or calls on the same line find it.
  auto add = [&](const QString& text, int line) {
    const QString place = file + ":" + QString::number(line);
    QStringList& places = into.texts[text];
    if (!places.contains(place)) places.append(place);
  };
  // For example, with `"a" "b", "日本"` the pair starts at "a" and reads both parts, and inText then
  // keeps "b" from starting a pair of its own.
  qsizetype inText = 0;  // the end of the last text read, whose parts start no pair
  for (qsizetype at = 0; at < tokens.size(); ++at) {
    if (const auto argument = callAt(tokens, at, qml)) {
      qsizetype end = *argument;
      const auto text = written(tokens, end, qml);
      // A recorded text must be the whole first argument, ended by a comma. For anything else,
      // such as a name or a text joined to an expression, the tokens up to the first comma are
      // kept in `unread` as they were written.
      if (text && is(tokens, end, Token::mark, u",")) {
        add(*text, tokens[*argument].line);
      } else {
        QString shown;
        for (qsizetype k = *argument; k < tokens.size() && tokens[k].value != u","; ++k) {
          shown += tokens[k].value;
        }
        into.unread.append(file + ":" + QString::number(tokens[at].line) + ": " + shown);
      }
    }
    // A pair: a whole text, a comma, then a text in Japanese.
    if (tokens[at].kind == Token::text && at >= inText) {
      qsizetype end = at;
      const auto english = written(tokens, end, qml);
      inText = end;
      if (english && is(tokens, end, Token::mark, u",")) {
        qsizetype next = end + 1;
        const auto other = written(tokens, next, qml);
        if (other && japanese(*other)) add(*english, tokens[at].line);
      }
    }
  }
}

SourceTexts readTexts(const QString& folder) {
  SourceTexts texts;
  // Walks the whole tree, subfolders included, and skips any file that cannot be opened. Each
  // place names its file relative to `folder`.
  QDirIterator it(folder, {"*.cpp", "*.h", "*.qml"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // The text picker itself, and its table of language names written in each language.
    if (it.fileInfo().completeBaseName() == "language") continue;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    readTexts(QString::fromUtf8(file.readAll()), QDir(folder).relativeFilePath(path),
              path.endsWith(".qml"), texts);
  }
  return texts;
}

}  // namespace kestrova::testing
