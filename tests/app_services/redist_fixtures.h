#pragma once

// Real files for the runtime-files tests: Windows DLL images with the headers and version
// information the reader looks at, and Microsoft cabinets that libarchive reads.

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace kestrova::testing {

struct DllFacts {
  std::uint16_t machine = 0x8664;
  std::optional<std::array<int, 4>> version;
  std::optional<QString> originalName;
};

// A PE32+ image (PE32 for a machine other than x64) with an optional version resource.
QByteArray dllImage(const DllFacts& facts);
// A cabinet holding the files in order, without compression.
QByteArray cabinet(const QList<std::pair<QString, QByteArray>>& files);
// A program ("MZ" and padding) followed by `headers` cabinet headers, each listing one member
// `name` of `size` zero bytes, and all pointing at the same MSZIP data behind the last one: every
// header's extent runs to the end of the file. `size` stays below 2 GiB; the data stays small.
QByteArray sharedMemberProgram(int headers, const QString& name, qint64 size);
// Writes bytes to a file, creating its folder; fails the test on error.
void writeBytes(const QString& path, const QByteArray& bytes);
QByteArray readBytes(const QString& path);

}  // namespace kestrova::testing
