/*
 * Builds byte-exact Windows binaries for the runtime-file tests: a small DLL image ending in a
 * version resource, an uncompressed cabinet, and a program stub followed by several cabinet
 * headers that share one compressed data area. Every multi-byte field goes through u16 and u32,
 * which write little-endian, and setU16 patches a length into bytes already written once the final
 * size is known. cabinet and sharedMemberProgram compute where their data will start before
 * writing any header, so the offsets they write depend on the order they append. writeBytes and
 * readBytes move these images to and from disk.
 */
#include "tests/app_services/redist_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace kestrova::testing {
namespace {

// Writes the low 16 bits, least significant byte first; higher bits are dropped, so 0x12345 writes
// 0x45 then 0x23.
void u16(QByteArray& out, unsigned value) {
  out.append(char(value & 0xFF));
  out.append(char((value >> 8) & 0xFF));
}

// Low half then high half, giving four little-endian bytes.
void u32(QByteArray& out, std::uint32_t value) {
  u16(out, value & 0xFFFF);
  u16(out, value >> 16);
}

// Writes each UTF-16 code unit and then a zero unit; "VS_VERSION_INFO" takes 15 units plus the
// terminator, 32 bytes.
void utf16z(QByteArray& out, const QString& text) {
  for (QChar c : text) u16(out, c.unicode());
  u16(out, 0);
}

// Pads to a multiple of four counted from the start of out, so alignment is relative to the buffer
// being built, not to the final file.
void align4(QByteArray& out) {
  while (out.size() % 4) out.append('\0');
}

// Overwrites two bytes in place without growing out, so at + 1 must already lie inside it.
void setU16(QByteArray& out, qsizetype at, unsigned value) {
  out[at] = char(value & 0xFF);
  out[at + 1] = char((value >> 8) & 0xFF);
}

// VS_VERSIONINFO with its fixed block and one string table entry, laid out as a resource
// compiler writes it (lengths, UTF-16 keys, 32-bit alignment).
QByteArray versionResource(const DllFacts& facts) {
  // The header is wLength, the value length 52, type 0 and the key, padded to four bytes.
  QByteArray out;
  u16(out, 0);  // wLength, patched below
  u16(out, 52);
  u16(out, 0);
  utf16z(out, "VS_VERSION_INFO");
  align4(out);
  // The fixed block is 13 words, 52 bytes: signature, structure version, two file version words,
  // two product version words, then seven zeros. Each word packs two parts as high and low 16
  // bits, so {14, 40, 33810, 0} gives 14 << 16 | 40 and 33810 << 16.
  if (facts.version) {
    const auto& v = *facts.version;
    u32(out, 0xFEEF04BD);
    u32(out, 0x00010000);
    u32(out, std::uint32_t(v[0]) << 16 | std::uint32_t(v[1]));
    u32(out, std::uint32_t(v[2]) << 16 | std::uint32_t(v[3]));
    u32(out, std::uint32_t(v[0]) << 16 | std::uint32_t(v[1]));  // product version
    u32(out, std::uint32_t(v[2]) << 16 | std::uint32_t(v[3]));
    for (int i = 0; i < 7; ++i) u32(out, 0);  // flags, OS, type, subtype, date
  }
  if (facts.originalName) {
    // The string entry repeats the header shape: its length is patched once the value is in, its
    // value length is the name's UTF-16 units plus the terminator, and type 1 marks text.
    QByteArray entry;
    u16(entry, 0);
    u16(entry, std::uint16_t(facts.originalName->size() + 1));
    u16(entry, 1);
    utf16z(entry, "OriginalFilename");
    align4(entry);
    utf16z(entry, *facts.originalName);
    // Set before the trailing pad, so the entry length counts key, padding and value but not the
    // final alignment bytes.
    setU16(entry, 0, unsigned(entry.size()));
    align4(entry);
    out.append(entry);
  }
  // Patched last, after the entry and its padding are in, so the outer length covers the whole
  // resource.
  setU16(out, 0, unsigned(out.size()));
  return out;
}

}  // namespace

// The PE header sits at 0x80, and its offset goes into the 32-bit field at 0x3C; only the low 16
// bits are written, and the zero-filled start supplies the rest.
QByteArray dllImage(const DllFacts& facts) {
  constexpr int kHeaderAt = 0x80;
  // Machine 0x8664 selects the wide layout: a 240-byte optional header with magic 0x20B; any other
  // machine gets 224 bytes and 0x10B.
  const bool wide = facts.machine == 0x8664;
  QByteArray out(kHeaderAt, '\0');
  out[0] = 'M';
  out[1] = 'Z';
  setU16(out, 0x3C, kHeaderAt);
  out.append("PE\0\0", 4);
  u16(out, facts.machine);
  // With no sections and zeroed timestamp and symbol fields, the version resource simply follows
  // the optional header.
  u16(out, 0);  // sections
  u32(out, 0);
  u32(out, 0);
  u32(out, 0);
  u16(out, wide ? 240 : 224);      // optional header size
  u16(out, 0x2022);                // DLL, executable, large addresses
  u16(out, wide ? 0x20B : 0x10B);  // optional header magic
  // The optional header less its two-byte magic, 238 or 222 bytes, so magic plus padding fills
  // exactly the size declared above.
  out.append(QByteArray(wide ? 238 : 222, '\0'));
  out.append(versionResource(facts));
  out.append(QByteArray(64, '\0'));
  return out;
}

// Lays out a 36-byte header, one 8-byte folder entry, the file table and then the data blocks; the
// table size is summed first because every data offset depends on it. Each file entry is 16 fixed
// bytes plus its UTF-8 name and a terminator, so "a.dll" takes 22 bytes.
QByteArray cabinet(const QList<std::pair<QString, QByteArray>>& files) {
  constexpr int kHeader = 36, kFolder = 8, kBlock = 32768;
  QByteArray data;
  qsizetype fileTable = 0;
  for (const auto& [name, bytes] : files) fileTable += 16 + name.toUtf8().size() + 1;
  QByteArray entries;
  // Each entry records its size and its offset in the folder's uncompressed stream, which is the
  // data length so far, so files sit back to back in the given order.
  for (const auto& [name, bytes] : files) {
    u32(entries, std::uint32_t(bytes.size()));
    u32(entries, std::uint32_t(data.size()));
    u16(entries, 0);                                // folder
    // Packs the year as an offset from 1980 at bit 9, the month at bit 5 and the day in the low
    // bits.
    u16(entries, (2020 - 1980) << 9 | 1 << 5 | 1);  // date
    u16(entries, 0);                                // time
    u16(entries, 0x20 | 0x80);                      // archive bit, name in UTF-8
    entries.append(name.toUtf8());
    entries.append('\0');
    data.append(bytes);
  }
  QByteArray blocks;
  int blockCount = 0;
  // Splits the data into 32768-byte blocks, each with a zero checksum and two equal lengths since
  // nothing is compressed; the blockCount == 0 test forces one empty block when there is no data.
  // 40000 bytes give blocks of 32768 and 7232.
  for (qsizetype at = 0; at < data.size() || blockCount == 0; at += kBlock) {
    const QByteArray piece = data.mid(at, kBlock);
    u32(blocks, 0);  // no checksum
    u16(blocks, unsigned(piece.size()));
    u16(blocks, unsigned(piece.size()));
    blocks.append(piece);
    ++blockCount;
  }
  // The first block starts right after the header, folder entry and file table.
  const std::uint32_t dataAt = std::uint32_t(kHeader + kFolder + fileTable);
  QByteArray out("MSCF", 4);
  u32(out, 0);
  // After the signature: a reserved word, the total size, a reserved word, the file table offset
  // 44, a reserved word, then minor and major version 3 and 1.
  u32(out, std::uint32_t(dataAt + blocks.size()));
  u32(out, 0);
  u32(out, kHeader + kFolder);
  u32(out, 0);
  out.append(char(3));
  out.append(char(1));
  u16(out, 1);  // folders
  u16(out, unsigned(files.size()));
  u16(out, 0);  // flags
  u16(out, 0x1234);
  u16(out, 0);
  // The single folder entry: where its data starts, how many blocks it holds, and compression type
  // 0.
  u32(out, dataAt);
  u16(out, unsigned(blockCount));
  u16(out, 0);  // no compression
  out.append(entries);
  out.append(blocks);
  return out;
}

QByteArray sharedMemberProgram(int headers, const QString& name, qint64 size) {
  constexpr qint64 kBlock = 32768;
  // MSZIP: each block is "CK" and a raw deflate stream of at most 32 KiB. qCompress gives a
  // 4-byte length and a zlib stream; without its 2-byte head and 4-byte checksum it is raw.
  const auto mszip = [](qint64 length) {
    const QByteArray zlib = qCompress(QByteArray(length, '\0'), 9);
    return "CK" + zlib.mid(6, zlib.size() - 10);
  };
  // One full zero block is compressed once and reused; a size of 70000 gives three blocks, two
  // full and a 4464-byte one compressed separately.
  const QByteArray full = mszip(kBlock);
  const qint64 blocks = (size + kBlock - 1) / kBlock;
  QByteArray data;
  for (qint64 b = 0; b < blocks; ++b) {
    // Each block header holds the compressed size, then the uncompressed length; the last block's
    // length is whatever remains.
    const qint64 length = std::min(kBlock, size - b * kBlock);
    const QByteArray block = length == kBlock ? full : mszip(length);
    u32(data, 0);  // no checksum
    u16(data, unsigned(block.size()));
    u16(data, unsigned(length));
    data.append(block);
  }

  const QByteArray utf8 = name.toUtf8();
  // Every header block is 36 bytes of header, 8 of folder entry, 16 of file fields and the name
  // with its terminator, so all are the same size and the data start is known before any is
  // written.
  const qsizetype headerSize = 36 + 8 + 16 + utf8.size() + 1;
  // The program part is "MZ" padded to 128 bytes.
  QByteArray out = "MZ" + QByteArray(126, '\0');
  const qsizetype dataAt = out.size() + headers * headerSize;
  const qsizetype total = dataAt + data.size();
  for (int i = 0; i < headers; ++i) {
    const auto at = std::uint32_t(out.size());
    out.append("MSCF", 4);
    u32(out, 0);
    // Offsets are relative to each header's own start: the extent is total minus at, the data
    // offset is dataAt minus at, so every header lands on the same shared data.
    u32(out, std::uint32_t(total - at));
    u32(out, 0);
    u32(out, 36 + 8);  // the file table
    u32(out, 0);
    out.append(char(3));
    out.append(char(1));
    u16(out, 1);  // folders
    u16(out, 1);  // files
    u16(out, 0);  // flags
    u16(out, 0x1234);
    u16(out, 0);
    u32(out, std::uint32_t(dataAt - at));  // the one folder's data, shared by every header
    u16(out, unsigned(blocks));
    u16(out, 1);  // MSZIP
    // The file entry: size, offset 0 in the folder, folder 0, then date, time and attributes laid
    // out as in cabinet().
    u32(out, std::uint32_t(size));
    u32(out, 0);
    u16(out, 0);
    u16(out, (2020 - 1980) << 9 | 1 << 5 | 1);
    u16(out, 0);
    u16(out, 0x20 | 0x80);
    out.append(utf8);
    out.append('\0');
  }
  out.append(data);
  return out;
}

// Truncate keeps a reused path from holding bytes of a longer earlier image; the second assertion
// fails the test on a short write.
void writeBytes(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as an empty array, the same as an empty file.
QByteArray readBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace kestrova::testing
