/*
 * Scans a game folder in one walk of its tree, noting anti-cheat products from fragments of entry
 * names and collecting every ".exe" entry as a candidate executable. The executable is then chosen
 * in stages. A requested name wins outright when some entry has it. Otherwise helper programs are
 * dropped, names matching the game's name are preferred, and the largest remaining file is taken.
 */
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <set>

#include "app/services/library.h"

namespace kestrova::Library {
namespace {

// `size` is 0 for an entry that is not a file, such as a folder named "x.exe", so such entries
// lose every size comparison.
struct Candidate {
  QString path;
  QString lowerName;
  qint64 size = 0;
};

// Lower case, letters and numbers only (in the Unicode sense): "Half-Life: Alyx" ->
// "halflifealyx".
QString key(const QString& text) {
  QString result;
  for (char32_t c : text.toLower().toUcs4()) {
    if (QChar::isLetterOrNumber(c)) result.append(QString::fromUcs4(&c, 1));
  }
  return result;
}

// Pre-order, names in order within a folder, hidden entries and everything inside them
// skipped. Linked folders are not walked into, so a link loop cannot trap the scan.
void walk(const QString& folder, const std::function<void(const QFileInfo&)>& visit) {
  const QFileInfoList entries =
      QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                 QDir::Name);
  for (const QFileInfo& entry : entries) {
    if (entry.fileName().startsWith('.')) continue;
    visit(entry);
    if (entry.isDir() && !entry.isSymLink()) walk(entry.filePath(), visit);
  }
}

}  // namespace

const QStringList& helpers() {
  static const QStringList words = {
      "crashhandler", "crashpad",      "crash_handler", "unitycrashhandler", "setup",
      "redist",       "vcredist",      "dxsetup",       "uninst",            "launcher_helper",
      "webhelper",    "easyanticheat", "beservice",     "prereq",            "tb_streamer",
      "vconsole",     "resourcecompiler", "injector"};
  return words;
}

const QList<std::pair<QString, QString>>& antiCheat() {
  static const QList<std::pair<QString, QString>> table = {
      {"easyanticheat", "Easy Anti-Cheat"},
      {"battleye", "BattlEye"},
      {"beservice", "BattlEye"},
      {"vgk", "Vanguard"},
      {"xigncode", "XIGNCODE3"},
      {"nprotect", "nProtect GameGuard"},
      {"gameguard", "nProtect GameGuard"},
      {"equ8", "EQU8"},
      {"anticheatexpert", "ACE"},
      {"denuvo", "Denuvo Anti-Cheat"}};
  return table;
}

ScanResult scan(const QString& folder, const QString& name, const std::optional<QString>& exe) {
  ScanResult result;
  // A missing or unreadable folder gives an empty result: no executable and no anti-cheat.
  if (!QFileInfo(folder).isDir() || !QDir(folder).isReadable()) return result;

  // The set merges duplicates ("battleye" and "beservice" both give "BattlEye") and keeps the
  // products sorted by name.
  std::set<QString> products;
  QList<Candidate> candidates;
  walk(folder, [&](const QFileInfo& entry) {
    const QString lower = entry.fileName().toLower();
    for (const auto& [fragment, product] : antiCheat()) {
      if (lower.contains(fragment)) products.insert(product);
    }
    if (lower.endsWith(QLatin1String(".exe"))) {
      candidates.append({entry.filePath(), lower, entry.isFile() ? entry.size() : 0});
    }
  });
  for (const QString& product : products) result.antiCheat.append(product);

  if (exe) {
    const QString wanted = exe->toLower();
    for (const Candidate& c : candidates) {
      // Compares whole lowercased file names, so the first match in walk order wins, whatever its
      // folder.
      if (c.lowerName == wanted) {
        result.exe = c.path;
        return result;
      }
    }
  }

  QList<Candidate> kept;
  for (const Candidate& c : candidates) {
    const bool helper = std::any_of(helpers().begin(), helpers().end(),
                                    [&](const QString& word) { return c.lowerName.contains(word); });
    if (!helper) kept.append(c);
  }
  // When every candidate looks like a helper, all are kept, so an executable is still chosen.
  if (kept.isEmpty()) kept = candidates;

  const QString gameKey = key(name);
  QList<Candidate> named;
  for (const Candidate& c : kept) {
    const QString stem = key(QFileInfo(c.lowerName).completeBaseName());
    // For the name "Half-Life: Alyx", "HalfLifeAlyx64.exe" has the stem key "halflifealyx64" and
    // matches through the "64" form.
    if (stem == gameKey || stem == gameKey + "64" || stem == gameKey + "win64") named.append(c);
  }
  if (!named.isEmpty()) kept = named;

  const Candidate* choice = nullptr;
  for (const Candidate& c : kept) {
    // The strict comparison keeps the earliest in walk order among equal sizes.
    if (!choice || c.size > choice->size) choice = &c;
  }
  if (choice) result.exe = choice->path;
  return result;
}

}  // namespace kestrova::Library
