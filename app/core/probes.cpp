/*
 * Answers the machine and Steam probes for this platform from uname, sysconf, statvfs and stat,
 * from files under /proc and /sys, and from where Steam is installed. The hardware, disk and
 * installed checks answer at once. The running checks ask pgrep and resolve later, and rosetta and
 * installRosetta return futures that are already finished. A file that cannot be read gives an
 * empty string, and the disk probes measure the nearest existing ancestor, so a path not yet made
 * still gets an answer.
 */
#include "app/core/probes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>

namespace kestrova {

namespace {

QString machine() {
  utsname u{};
  // A failed uname gives an empty name, which appleSilicon and rosetta then treat as neither ARM
  // nor Intel.
  if (::uname(&u) != 0) return {};
  return QString::fromLatin1(u.machine);
}

QString firstLine(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  // Reads at most 4096 bytes of the first line, and trimming drops its newline.
  return QString::fromUtf8(f.readLine(4096)).trimmed();
}

// The nearest existing ancestor of `path` (or the path itself), "/" at the latest.
QByteArray existingAncestor(const QString& path) {
  QString current = QFileInfo(path).absoluteFilePath();
  // Climbs one parent at a time, and the parent of "/a" is "/", so the loop stops at the root.
  // Example: for "/x/new/games" where only "/x" exists, the result is "/x".
  while (current != "/" && !QFileInfo::exists(current)) {
    current = QFileInfo(current).path();
  }
  return current.toLocal8Bit();
}

}  // namespace

namespace Mac {

bool appleSilicon() {
  // What the check stands for is a machine the runtime runs on; the runtime here is built for
  // both 64-bit ARM and x86-64, so either passes.
  const QString m = machine();
  return m == "aarch64" || m == "arm64" || m == "x86_64";
}

QString chip() {
  QFile f("/proc/cpuinfo");
  if (!f.open(QIODevice::ReadOnly)) return {};
  while (!f.atEnd()) {
    const QString line = QString::fromUtf8(f.readLine(4096));
    // Returns the first processor's "model name", which is the text after the first colon,
    // trimmed.
    if (line.startsWith("model name")) return line.section(':', 1).trimmed();
  }
  return {};
}

QString model() {
  return firstLine("/sys/devices/virtual/dmi/id/product_name");
}

int memoryGB() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, and zero then stands for unknown.
  if (pages <= 0 || pageSize <= 0) return 0;
  // Shifting by 30 divides by 2^30 and rounds down, so 16.5 GiB gives 16.
  return static_cast<int>((static_cast<qint64>(pages) * pageSize) >> 30);
}

QString macOS() {
  return QSysInfo::productVersion() + " (" + QSysInfo::kernelVersion() + ")";
}

QFuture<bool> rosetta() {
  const QString m = machine();
  const bool intel = m == "x86_64" || m == "i686";
  // Either binfmt_misc handler lets x86-64 programs run on a machine that is not Intel.
  const bool handler = QFileInfo::exists("/proc/sys/fs/binfmt_misc/rosetta") ||
                       QFileInfo::exists("/proc/sys/fs/binfmt_misc/qemu-x86_64");
  return QtFuture::makeReadyFuture(intel || handler);
}

QFuture<Output> installRosetta() {
  return QtFuture::makeReadyFuture(
      Output{-1, "Rosetta is a macOS component and cannot be installed on this system."});
}

std::optional<qint64> freeSpace(const QString& path) {
  struct statvfs s {};
  if (::statvfs(existingAncestor(path).constData(), &s) != 0) return std::nullopt;
  // f_bavail counts the blocks free to unprivileged users, each f_frsize bytes long.
  return static_cast<qint64>(s.f_bavail) * static_cast<qint64>(s.f_frsize);
}

std::optional<quint64> volumeID(const QString& path) {
  struct stat s {};
  if (::stat(existingAncestor(path).constData(), &s) != 0) return std::nullopt;
  // st_dev names the filesystem, so two paths on one volume give equal IDs.
  return static_cast<quint64>(s.st_dev);
}

}  // namespace Mac

namespace Steam {

std::optional<QString> appURL() {
  for (const char* candidate : {"/usr/games/steam", "/usr/bin/steam", "/usr/local/bin/steam"}) {
    // The first executable candidate, in this order, wins.
    if (QFileInfo(candidate).isExecutable()) return QString(candidate);
  }
  return std::nullopt;
}

bool installed() {
  return appURL().has_value() && QFileInfo::exists(Paths::steamClient());
}

QFuture<bool> running() {
  return pgrep("Steam.AppBundle/Steam/Contents/MacOS/steam_osx").then([](const QStringList& l) {
    return !l.isEmpty();
  });
}

void open() {
  if (const auto app = appURL()) {
    QProcess::startDetached(*app, {});
  } else {
    // With no launcher found, the desktop's default handler opens Steam's page.
    QProcess::startDetached("xdg-open", {"https://store.steampowered.com/about/"});
  }
}

}  // namespace Steam

namespace WindowsSteam {

bool installed() {
  return QFileInfo::exists(Paths::join(Paths::windowsSteam(), "steam.exe"));
}

QFuture<bool> running() {
  return pgrep(pattern).then([](const QStringList& l) { return !l.isEmpty(); });
}

bool isOwn(const QString& line) {
  static const QRegularExpression own(R"(build/qzrt(-arm64)? (\S*/)?steam\.exe( |$))");
  // The line is lower-cased first, so the regex spells only lowercase, while pgrep matches the raw
  // line and needs the header's per-letter classes.
  const QString lower = line.toLower();
  if (own.match(lower).hasMatch()) return true;
  // Programs under Windows Steam's own bin folder also count as Steam's.
  return lower.contains("/program files (x86)/steam/bin/");
}

}  // namespace WindowsSteam

}  // namespace kestrova
