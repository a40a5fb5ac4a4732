/*
 * Supplies the application's shared basics: an exception carrying user-readable text, build labels
 * drawn from values compiled into the program, the settings store, the folders it works in, a
 * loopback port probe and a size formatter. Folders under the games drive are rebuilt from the
 * stored setting on every call. Those tied to the home or install folder are worked out once and
 * kept in function-level statics.
 */
#include "app/core/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <filesystem>
#include <system_error>

namespace kestrova {

// `utf8_` is built from `text_` after it is set, since the members are declared in that order;
// `what()` points into it, so the pointer lives as long as the exception.
Failure::Failure(QString text) : text_(std::move(text)), utf8_(text_.toUtf8()) {}

namespace AppBuild {

const QVariantMap& info() {
  // Filled once; a key is present only when its build macro was defined, so a plain build has an
  // empty map.
  static const QVariantMap values = [] {
    QVariantMap m;
#ifdef KESTROVA_VERSION
    m.insert("CFBundleShortVersionString", QString(KESTROVA_VERSION));
#endif
#ifdef KESTROVA_BUILD
    m.insert("CFBundleVersion", QString(KESTROVA_BUILD));
#endif
#ifdef KESTROVA_COMMIT
    m.insert("KestrovaCommit", QString(KESTROVA_COMMIT));
#endif
    return m;
  }();
  return values;
}

namespace {
std::optional<QString> stringIn(const QVariantMap& info, const QString& key) {
  auto it = info.constFind(key);
  // Only string values count: a missing key or a value of another type gives nothing, so callers
  // use their fallback.
  if (it == info.constEnd() || it->typeId() != QMetaType::QString) return std::nullopt;
  return it->toString();
}
}  // namespace

std::optional<QString> value(const QString& key) {
  return stringIn(info(), key);
}
QString version() {
  return value("CFBundleShortVersionString").value_or("dev");
}
QString commit() {
  return value("KestrovaCommit").value_or("unknown");
}
QString description() {
  return describe(info());
}

// Each part has its own fallback, so an empty dictionary gives "dev (build dev, commit unknown)".
QString describe(const QVariantMap& info) {
  return stringIn(info, "CFBundleShortVersionString").value_or("dev") + " (build " +
         stringIn(info, "CFBundleVersion").value_or("dev") + ", commit " +
         stringIn(info, "KestrovaCommit").value_or("unknown") + ")";
}

}  // namespace AppBuild

namespace UserDefaults {
std::unique_ptr<QSettings> store() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Kestrova",
                                     "Kestrova");
}
}  // namespace UserDefaults

namespace Paths {

namespace {
// An environment variable that is set, whatever its value, names a path; a relative one is
// taken from the working folder.
std::optional<QString> pathFromEnvironment(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return QFileInfo(qEnvironmentVariable(name)).absoluteFilePath();
}
}  // namespace

// Adds a slash only when `base` lacks a trailing one: "/a" and "/a/" both join "b" as "/a/b".
QString join(const QString& base, const QString& relative) {
  if (base.endsWith('/')) return base + relative;
  return base + '/' + relative;
}

QString home() {
  static const QString value = QDir::homePath();
  return value;
}

QString defaultDrive() {
  static const QString value = join(home(), "Kestrova_VR_Drive");
  return value;
}

QString drive() {
  const QVariant stored = UserDefaults::store()->value("drive");
  // A stored string, even a relative one, is made absolute on each read; a missing or non-string
  // value falls back to the default drive.
  if (stored.typeId() == QMetaType::QString) return QFileInfo(stored.toString()).absoluteFilePath();
  return defaultDrive();
}

void setDrive(const QString& path) {
  UserDefaults::store()->setValue("drive", path);
}

QString steamLibrary() {
  return join(drive(), "qzrt_steam");
}
QString windowsSteamRoot() {
  return join(drive(), "qzrt_wsteam");
}
QString windowsSteam() {
  return join(drive(), "qzrt_wsteam/drive_c/Program Files (x86)/Steam");
}
QString redist() {
  return pathFromEnvironment("QZRT_REDIST").value_or(join(drive(), "qzrt_redist"));
}

QString support() {
  static const QString value = join(home(), "Library/Application Support/Kestrova");
  return value;
}

QString steamcmd() {
  static const QString value = join(support(), "steamcmd");
  return value;
}

QString quorLog() {
  static const QString value = join(support(), "QUOR/session_log.txt");
  return value;
}

QString logs() {
  static const QString value = join(home(), "Library/Logs/Kestrova");
  return value;
}

QString resources() {
  static const QString value = [] {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the program's own link cannot be read, the working folder is used as its folder.
    // cleanPath then folds the "..", so a program in /usr/bin gives /usr/share/kestrova.
    const auto bin = ec ? std::filesystem::current_path(ec) : self.parent_path();
    return QDir::cleanPath(QString::fromStdString((bin / ".." / "share" / "kestrova").string()));
  }();
  return value;
}

QString runtime() {
  return pathFromEnvironment("KESTROVA_REPO").value_or(join(resources(), "runtime"));
}

QString steamClient() {
  static const QString value =
      join(home(),
           "Library/Application Support/Steam/Steam.AppBundle/Steam/Contents/MacOS/"
           "steamclient.dylib");
  return value;
}

QString repoURL() {
  static const QString value = "https://github.com/kestrova/kestrova";
  return value;
}

}  // namespace Paths

bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any refusal or error counts as not listening, and the socket is closed either way.
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

QString gigabytes(qint64 bytes) {
  // Divides by 2^30, so 5368709120 bytes prints as "5.0 GB"; from 100 GiB on, the decimal is
  // dropped.
  const double value = static_cast<double>(bytes) / static_cast<double>(1LL << 30);
  if (bytes < 100LL * (1LL << 30)) return QString::asprintf("%.1f GB", value);
  return QString::asprintf("%.0f GB", value);
}

}  // namespace kestrova
