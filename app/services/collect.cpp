#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPromise>
#include <QRegularExpression>
#include <QThreadPool>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/core/support.h"
#include "app/services/redist.h"

namespace kestrova::Redist {
namespace {

using Json = nlohmann::json;

// The manifest lists a few hundred DLLs; anything far larger or deeper is not ours.
constexpr qint64 kMaxManifestBytes = 16 << 20;
constexpr int kMaxManifestDepth = 16;

QString onlyLettersAndDigits(QString text) {
  for (QChar& c : text) {
    if (!c.isLetterOrNumber()) c = u'_';
  }
  return text;
}

QString versionText(const Version& version) {
  QStringList numbers;
  for (int n : *version) numbers.append(QString::number(n));
  return numbers.join('.');
}

// Lower-case hexadecimal SHA-256 of a file, read in pieces.
QString sha256(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw Failure(path + ": " + file.errorString());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw Failure(path + ": SHA-256 is not available");
  }
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  while (true) {
    const qint64 read = file.read(chunk.data(), chunk.size());
    if (read < 0) throw Failure(path + ": " + file.errorString());
    if (read == 0) break;
    EVP_DigestUpdate(context.get(), chunk.constData(), std::size_t(read));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

void writeManifest(const QString& path, const Json& manifest) {
  // nlohmann's object keeps its keys sorted, so every level comes out in key order.
  const std::string text = manifest.dump(2);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.flush()) {
    throw Failure(path + ": " + file.errorString());
  }
  file.close();
  if (file.error() != QFileDevice::NoError) throw Failure(path + ": " + file.errorString());
}

// Removes the work folder on every way out of a collection.
struct WorkFolder {
  QString path;
  ~WorkFolder() { QDir(path).removeRecursively(); }
};

}  // namespace

QString relative(const QString& path) {
  const QString prefix = QDir::cleanPath(Paths::drive()) + '/';
  const QString clean = QDir::cleanPath(path);
  return clean.startsWith(prefix) ? clean.mid(prefix.size()) : clean;
}

QList<Found> candidates(const QStringList& roots, const QString& work, const Note& note) {
  static const QRegularExpression installer("vc_?redist.*x64|x64\\.cab$|_x64\\.cab$");
  const QDir workDir(work);
  const QString keepDir = workDir.filePath("keep");
  QList<Found> found;
  // Every acceptable copy met so far, also those not taken; names the work folder's files.
  qsizetype seen = 0;
  // Whether `copy` is the first of its name or newer than the one taken; an equal version
  // does not replace it, so the first found wins among equals. A taken copy that was kept out
  // of an installer is removed again when a newer one replaces it.
  const auto take = [&](const Found& copy) {
    ++seen;
    const auto taken = std::find_if(found.begin(), found.end(),
                                    [&](const Found& f) { return f.name == copy.name; });
    if (taken == found.end()) return true;
    if (!newer(copy.version, taken->version)) return false;
    if (QFileInfo(taken->file).path() == keepDir) QFile::remove(taken->file);
    found.erase(taken);
    return true;
  };
  for (const QString& root : roots) {
    for (const QString& f : files(root)) {
      const QFileInfo info(f);
      const QString name = info.fileName().toLower();
      const QString parent = info.absolutePath().toLower();
      const bool packed = name.endsWith(".exe") || name.endsWith(".cab");
      if (parent.contains("_commonredist") && packed && installer.match(name).hasMatch()) {
        if (note) note(info.fileName());
        const QString into =
            workDir.filePath(QString::number(seen) + '_' + onlyLettersAndDigits(name));
        for (const QString& x : unpack(f, into, note)) {
          const std::optional<PE> pe = peInfo(x);
          if (!pe || pe->machine != kMachineX64) continue;
          const QString dll = dllName(x, *pe);
          if (!isWanted(dll)) continue;
          // Kept apart from the unpacking folders, under a name no other copy shares.
          const QString keep =
              QDir(keepDir).filePath(QString::number(seen) + '_' + QFileInfo(x).fileName());
          Found copy{dll, pe->version, keep, relative(f) + " (installer)"};
          if (!take(copy)) continue;
          workDir.mkpath("keep");
          QFile::copy(x, keep);
          found.append(std::move(copy));
        }
        // Its DLLs are kept: the unpacking's files would only hold the disk while the next
        // installers are unpacked.
        QDir(into).removeRecursively();
      } else if (name.endsWith(".dll") && isWanted(name)) {
        const std::optional<PE> pe = peInfo(f);
        if (!pe || pe->machine != kMachineX64) continue;
        Found copy{name, pe->version, f, relative(f)};
        if (take(copy)) found.append(std::move(copy));
      }
    }
  }
  return found;
}

int collectBlocking(const Note& note) {
  const QString drive = Paths::drive();
  const QStringList roots{Paths::join(drive, "qzrt_steam"), Paths::join(drive, "qzrt_library")};
  const WorkFolder work{
      QDir(QDir::tempPath())
          .filePath("qzrt_redist_" + QUuid::createUuid().toString(QUuid::WithoutBraces))};

  QMap<QString, Found> chosen;
  for (const Found& copy : candidates(roots, work.path, note)) {
    auto taken = chosen.find(copy.name);
    if (taken == chosen.end()) {
      chosen.insert(copy.name, copy);
    } else if (newer(copy.version, taken->version)) {
      *taken = copy;
    }
  }

  const QString destination = Paths::redist();
  std::error_code error;
  std::filesystem::create_directories(destination.toStdString(), error);
  if (error) throw Failure(destination + ": " + QString::fromStdString(error.message()));

  Json dlls = Json::object();
  for (auto it = chosen.cbegin(); it != chosen.cend(); ++it) {
    const QString tmp = Paths::join(destination, it.key() + ".tmp");
    const QString target = Paths::join(destination, it.key());
    QFile::remove(tmp);
    std::filesystem::copy_file(it->file.toStdString(), tmp.toStdString(), error);
    if (error) {
      throw Failure(it->file + " → " + tmp + ": " + QString::fromStdString(error.message()));
    }
    // One step, so a reader of the folder sees the old DLL or the new one, never a part.
    if (std::rename(tmp.toLocal8Bit().constData(), target.toLocal8Bit().constData()) != 0) {
      throw Failure(target + ": " + QString::fromLocal8Bit(std::strerror(errno)));
    }
    dlls[it.key().toStdString()] = {
        {"version", it->version ? Json(versionText(it->version).toStdString()) : Json(nullptr)},
        {"sha256", sha256(target).toStdString()},
        {"source", it->source.toStdString()}};
  }

  Json rootList = Json::array();
  for (const QString& root : roots) rootList.push_back(relative(root).toStdString());
  writeManifest(Paths::join(destination, "manifest.json"),
                Json{{"roots", rootList}, {"dlls", dlls}});
  return int(chosen.size());
}

QFuture<int> collect(Note note) {
  auto promise = std::make_shared<QPromise<int>>();
  QFuture<int> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, note = std::move(note)] {
    try {
      promise->addResult(collectBlocking(note));
    } catch (...) {
      promise->setException(std::current_exception());
    }
    promise->finish();
  });
  return future;
}

int count() {
  QFile file(Paths::join(Paths::redist(), "manifest.json"));
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxManifestBytes) return 0;
  const QByteArray text = file.readAll();
  bool tooDeep = false;
  const Json manifest = Json::parse(
      text.constData(), text.constData() + text.size(),
      [&](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxManifestDepth) tooDeep = true;
        return !tooDeep;
      },
      false);
  if (tooDeep || !manifest.is_object()) return 0;
  const auto dlls = manifest.find("dlls");
  return dlls != manifest.end() && dlls->is_object() ? int(dlls->size()) : 0;
}

}  // namespace kestrova::Redist
