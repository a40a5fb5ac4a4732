#include <fnmatch.h>

#include <QChar>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "app/services/mapped_file.h"
#include "app/services/redist.h"

namespace kestrova::Redist {
namespace {

// The stored form of the fixed version-information block's signature 0xFEEF04BD.
constexpr std::string_view kVersionSignature("\xBD\x04\xEF\xFE", 4);
// "OriginalFilename" in UTF-16 little-endian, as version information stores its keys.
constexpr std::string_view kOriginalFilenameKey("O\0r\0i\0g\0i\0n\0a\0l\0F\0i\0l\0e\0n\0a\0m\0e\0",
                                                32);

std::optional<std::size_t> find(std::string_view bytes, std::string_view needle) {
  const std::size_t at = bytes.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

bool trimmable(QChar c) {
  return c == u'\t' || c.category() == QChar::Separator_Space;
}

std::optional<QString> storedName(std::string_view bytes) {
  const std::optional<std::size_t> key = find(bytes, kOriginalFilenameKey);
  if (!key) return std::nullopt;
  const std::size_t length = bytes.size();
  const auto zeroUnit = [&](std::size_t p) { return bytes[p] == 0 && bytes[p + 1] == 0; };
  std::size_t p = *key + kOriginalFilenameKey.size();
  // Over the key's terminating zero and the padding that aligns the value.
  while (p + 1 < length && zeroUnit(p)) p += 2;
  const std::size_t start = p;
  while (p + 1 < length && !zeroUnit(p)) p += 2;
  QStringDecoder decode(QStringDecoder::Utf16LE, QStringDecoder::Flag::Stateless);
  QString value = decode(QByteArrayView(bytes.data() + start, qsizetype(p - start)));
  // Qt passes lone surrogates through; they are not text all the same.
  if (decode.hasError() || !QStringView(value).isValidUtf16()) return std::nullopt;
  qsizetype first = 0;
  qsizetype last = value.size();
  while (first < last && trimmable(value[first])) ++first;
  while (last > first && trimmable(value[last - 1])) --last;
  if (first == last) return std::nullopt;
  return value.mid(first, last - first);
}

}  // namespace

const QStringList& wanted() {
  static const QStringList list{
      "msvcp1*.dll",   "msvcp140_*.dll",  "msvcr1*.dll",     "vcruntime140*.dll",
      "concrt140.dll", "vcomp1*.dll",     "vccorlib1*.dll",  "vcamp1*.dll",
      "mfc1*.dll",     "mfcm1*.dll",      "atl1*.dll",       "d3dcompiler_4*.dll",
      "d3dx9_*.dll",   "d3dx10*.dll",     "d3dx11_*.dll",    "d3dcsx_4*.dll",
      "xinput1_*.dll", "xinput9_1_0.dll", "x3daudio1_*.dll", "xapofx1_*.dll",
      "xaudio2_*.dll", "xactengine*.dll"};
  return list;
}

bool isWanted(const QString& name) {
  const QByteArray lower = name.toLower().toUtf8();
  for (const QString& pattern : wanted()) {
    if (::fnmatch(pattern.toUtf8().constData(), lower.constData(), 0) == 0) return true;
  }
  return false;
}

std::optional<PE> peInfo(const QString& path) {
  const MappedFile file(path);
  if (!file.ok()) return std::nullopt;
  const std::string_view bytes = file.bytes();
  const std::uint64_t length = bytes.size();
  // Little-endian 16 bits at `offset`; 0 for any part past the end, so no read leaves the file.
  const auto u16 = [&](std::uint64_t offset) -> unsigned {
    if (offset >= length || length - offset < 2) return 0;
    return unsigned(std::uint8_t(bytes[offset])) | unsigned(std::uint8_t(bytes[offset + 1])) << 8;
  };
  if (length < 64) return std::nullopt;
  if (bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  const std::uint64_t header = u16(0x3C) + 65536ull * u16(0x3E);
  if (length < header + 6) return std::nullopt;
  if (bytes.substr(header, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;

  PE pe;
  pe.machine = std::uint16_t(u16(header + 4));
  if (const std::optional<std::size_t> s = find(bytes, kVersionSignature)) {
    // The most significant word at s + 8 holds major (high half) and minor, the least
    // significant at s + 12 build (high half) and revision.
    pe.version =
        QList<int>{int(u16(*s + 10)), int(u16(*s + 8)), int(u16(*s + 14)), int(u16(*s + 12))};
  }
  pe.originalName = storedName(bytes);
  return pe;
}

QString dllName(const QString& path, const PE& pe) {
  const QString member = QFileInfo(path).fileName().toLower();
  if (pe.originalName) {
    const QString original = pe.originalName->toLower();
    if (original.endsWith(".dll") && member.contains(original.chopped(4))) return original;
  }
  // Microsoft's runtime installers store their DLLs under names like F_CENTRAL_msvcp140_x64.
  static const QRegularExpression memberName(
      "^(?:f_central_)?(.+?)(?:\\.dll)?(?:_(?:system_)?(?:amd64|x64|arm64))?$");
  const QRegularExpressionMatch match = memberName.match(member);
  const QString name = match.hasMatch() ? match.captured(1) : member;
  return name.endsWith(".dll") ? name : name + ".dll";
}

bool newer(const Version& a, const Version& b) {
  static const QList<int> absent{0};
  const QList<int>& x = a ? *a : absent;
  const QList<int>& y = b ? *b : absent;
  for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
    const int left = i < x.size() ? x[i] : -1;
    const int right = i < y.size() ? y[i] : -1;
    if (left != right) return left > right;
  }
  return false;
}

}  // namespace kestrova::Redist
