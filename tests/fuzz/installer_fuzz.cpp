// libFuzzer target for what the runtime-file gathering reads from files found on the games
// drive: the facts of a Windows program (PE header, version, original name), the cabinets
// inside an installer, and unpacking it with nested cabinets.
//
// Every cabinet found lies inside the file and starts with the cabinet signature, in the order
// of their offsets; unpacking writes nothing outside its own folder and every file it returns is
// inside that folder.
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>

#include "app/services/redist.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using kestrova::fuzz::check;

const QString& work() {
  static const QString* made = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kestrova-fuzz-installer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::atexit([] { std::filesystem::remove_all(work().toStdString()); });
    return new QString(QString::fromStdString(dir.string()));
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace Redist = kestrova::Redist;
  const QDir root(work());
  const QString file = root.filePath("setup.exe");
  const QString into = root.filePath("unpacked");
  {
    QFile out(file);
    check(out.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the input file");
    out.write(reinterpret_cast<const char*>(data), qint64(size));
  }

  if (const auto pe = Redist::peInfo(file)) {
    (void)Redist::dllName(file, *pe);
    (void)Redist::newer(pe->version, pe->version);
  }

  const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  qint64 previous = -1;
  for (const auto& extent : Redist::cabinets(bytes)) {
    check(extent.offset > previous, "cabinets are not in the order of their offsets");
    check(extent.size > 0 && extent.offset >= 0 && extent.offset + extent.size <= qint64(size),
          "a cabinet reaches outside the file");
    check(bytes.sliced(extent.offset, 4) == QByteArrayView("MSCF"),
          "a cabinet does not start with its signature");
    previous = extent.offset;
  }

  const QString inside = QDir(into).absolutePath() + '/';
  for (const QString& f : Redist::unpack(file, into)) {
    check(QFileInfo(f).absoluteFilePath().startsWith(inside), "an unpacked file lies outside");
  }
  const QStringList left = root.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  check(left == QStringList({"setup.exe", "unpacked"}) || left == QStringList({"setup.exe"}),
        "unpacking wrote beside its folder");
  QDir(into).removeRecursively();
  return 0;
}
