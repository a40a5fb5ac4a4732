// Taking installers apart: cabinets found in a buffer, extraction that stays inside its
// folder, and nested cabinets.

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <filesystem>

#include "app/services/redist.h"
#include "tests/app_services/redist_fixtures.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;
using testing::cabinet;
using testing::readBytes;
using testing::writeBytes;

// Converts a filesystem path to a QString through its narrow string.
QString str(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

// Encodes v in four bytes, lowest byte first, so 0x12345678 becomes the bytes 78 56 34 12.
QByteArray le32(std::uint32_t v) {
  const char bytes[] = {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)};
  return QByteArray(bytes, 4);
}

// Builds the first 12 bytes of a cabinet header: the "MSCF" signature, four zero reserved bytes,
// and the cabinet's total size in bytes at offset 8.
QByteArray header(std::uint32_t size) {
  return QByteArray("MSCF\0\0\0\0", 8) + le32(size);
}

// Makes paths relative to base so results can be compared without the temporary root.
QStringList names(const QStringList& files, const QString& base) {
  QStringList out;
  for (const QString& f : files) out.append(QDir(base).relativeFilePath(f));
  return out;
}

struct CabinetCase {
  const char* label;
  QByteArray buffer;
  QList<Redist::Extent> expected;
  friend void PrintTo(const CabinetCase& c, std::ostream* os) { *os << c.label; }
};

class CabinetSearch : public ::testing::TestWithParam<CabinetCase> {};

TEST_P(CabinetSearch, FindsAcceptableExtents) {
  EXPECT_EQ(Redist::cabinets(GetParam().buffer), GetParam().expected);
}

// The header sits at offset 2 in a 34-byte buffer. A stated size of 32 ends exactly at 34 and is
// accepted as {2, 32}, while 33 would run one byte past the end. In the last case the second
// header at offset 16 claims 20 bytes, ending at 36 inside the 44-byte buffer. It is returned as
// well, even though it lies inside the first extent.
INSTANTIATE_TEST_SUITE_P(
    Buffers, CabinetSearch,
    ::testing::Values(
        CabinetCase{"size_zero", QByteArray("xx") + header(0) + QByteArray(20, 0), {}},
        CabinetCase{"size_past_the_end", QByteArray("xx") + header(33) + QByteArray(20, 0), {}},
        CabinetCase{
            "size_to_the_very_end", QByteArray("xx") + header(32) + QByteArray(20, 0), {{2, 32}}},
        CabinetCase{"reserved_field_not_zero",
                    QByteArray("MSCF\1\0\0\0", 8) + le32(12) + QByteArray(20, 0),
                    {}},
        CabinetCase{"header_cut_short", QByteArray("MSCF\0\0\0\0\x10", 9), {}},
        CabinetCase{"second_inside_the_first",
                    header(40) + QByteArray(4, 'x') + header(20) + QByteArray(16, 0),
                    {{0, 40}, {16, 20}}}),
    [](const auto& info) { return std::string(info.param.label); });

// --- Extraction staying inside its folder ---------------------------------------------------

struct Entry {
  const char* path;
  // Defaults to a regular file.
  mode_t type = AE_IFREG;
  const char* target = nullptr;  // of a link
};

// Writes a pax-restricted tar when tar is true, otherwise a zip. An entry with a target becomes a
// symlink when its type is AE_IFLNK and a hardlink otherwise. A plain regular file gets the
// content "content of <path>", and other types get no data.
void writeArchive(const QString& path, bool tar, const QList<Entry>& entries) {
  archive* a = archive_write_new();
  tar ? archive_write_set_format_pax_restricted(a) : archive_write_set_format_zip(a);
  // ASSERT_EQ returns from this void helper on failure, so no entries are written to an unopened
  // archive.
  ASSERT_EQ(archive_write_open_filename(a, path.toLocal8Bit().constData()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path);
    archive_entry_set_perm(entry, 0644);
    const std::string content = "content of " + std::string(e.path);
    if (e.target && e.type == AE_IFLNK) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.target);
    } else if (e.target) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.target);
    } else {
      archive_entry_set_filetype(entry, e.type);
      // The size is set before the header is written, so the data written after it matches what
      // the header declares.
      if (e.type == AE_IFREG) archive_entry_set_size(entry, la_int64_t(content.size()));
    }
    archive_write_header(a, entry);
    // Only plain regular files carry data; links, folders and pipes are written as headers alone.
    if (e.type == AE_IFREG && !e.target) archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(Extraction, WritesFoldersAndFilesOfAZip) {
  testing::TempDir dir;
  const QString zip = str(dir / "plain.zip");
  writeArchive(zip, false, {{"top.txt"}, {"sub/", AE_IFDIR}, {"sub/inner.txt"}});
  ASSERT_TRUE(Redist::extract(zip, str(dir / "out")));
  EXPECT_EQ(readBytes(str(dir / "out/top.txt")), "content of top.txt");
  EXPECT_EQ(readBytes(str(dir / "out/sub/inner.txt")), "content of sub/inner.txt");
}

TEST(Extraction, UnreadableArchiveFails) {
  testing::TempDir dir;
  // A file that starts with a cabinet signature but holds no readable cabinet fails, and so does a
  // file that does not exist.
  writeBytes(str(dir / "junk.cab"), QByteArray("MSCF\0\0\0\0", 8) + QByteArray(200, 'j'));
  EXPECT_FALSE(Redist::extract(str(dir / "junk.cab"), str(dir / "out")));
  EXPECT_FALSE(Redist::extract(str(dir / "missing.zip"), str(dir / "out")));
}

struct HostileCase {
  const char* label;
  bool tar;
  QList<Entry> entries;
  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }
};

class HostileArchive : public ::testing::TestWithParam<HostileCase> {};

// Each archive tries to place "escaped" next to the extraction folder, or to leave a link
// that would lead there.
TEST_P(HostileArchive, FailsAndWritesNothingOutside) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "box/out");
  // Entries are copied so the "ABSOLUTE" placeholder can be replaced. The replacement points into
  // absolute, which has to outlive the archive writing because only its c_str pointer is stored.
  QList<Entry> entries = GetParam().entries;
  std::string absolute = (dir / "box/escaped").string();
  for (Entry& e : entries) {
    if (std::string(e.path) == "ABSOLUTE") e.path = absolute.c_str();
  }
  const QString archivePath = str(dir / "hostile.bin");
  writeArchive(archivePath, GetParam().tar, entries);
  EXPECT_FALSE(Redist::extract(archivePath, str(dir / "box/out")));
  // symlink_status makes a dangling link count as existing too.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "box/escaped")));
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir / "box/out")) {
    EXPECT_FALSE(item.is_symlink()) << item.path();
  }
  // What is harmless still comes out.
  EXPECT_EQ(readBytes(str(dir / "box/out/fine.txt")), "content of fine.txt");
}

// Each case pairs a harmless file with one entry that leaves the folder. These are a "../" path, a
// path that climbs out through "sub/../..", an absolute path in a tar, and a link to ".." followed
// by a file written through it. The last two are a hardlink to a file outside and a named pipe.
INSTANTIATE_TEST_SUITE_P(
    Entries, HostileArchive,
    ::testing::Values(HostileCase{"dot_dot", false, {{"fine.txt"}, {"../escaped"}}},
                      HostileCase{"dot_dot_inside", false, {{"fine.txt"}, {"sub/../../escaped"}}},
                      HostileCase{"absolute", true, {{"fine.txt"}, {"ABSOLUTE"}}},
                      HostileCase{"symlink_then_write_through",
                                  false,
                                  {{"fine.txt"}, {"link", AE_IFLNK, ".."}, {"link/escaped"}}},
                      HostileCase{
                          "hardlink", true, {{"fine.txt"}, {"hard", AE_IFREG, "/etc/passwd"}}},
                      HostileCase{"fifo", true, {{"fine.txt"}, {"pipe", AE_IFIFO}}}),
    [](const auto& info) { return std::string(info.param.label); });

// Regular files are listed, hidden ones included. Links are neither followed nor listed, so
// secret.dll never appears. The root's own file comes before the contents of a, and a missing
// folder gives an empty list.
TEST(FileListing, EveryRegularFileDepthFirstWithoutFollowingLinks) {
  testing::TempDir dir;
  const QString root = str(dir / "root");
  writeBytes(root + "/b.dll", "b");
  writeBytes(root + "/a/.hidden.dll", "h");
  writeBytes(root + "/a/deeper/c.dll", "c");
  writeBytes(str(dir / "outside/secret.dll"), "s");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "root/linked");
  std::filesystem::create_symlink(dir / "outside/secret.dll", dir / "root/link.dll");
  EXPECT_EQ(names(Redist::files(root), root),
            (QStringList{"b.dll", "a/.hidden.dll", "a/deeper/c.dll"}));
  EXPECT_TRUE(Redist::files(str(dir / "missing")).isEmpty());
}

// --- Unpacking installers -------------------------------------------------------------------

QByteArray program(const QByteArray& body) {
  // Prefixes "MZ" and 126 zero bytes, so body starts at offset 128.
  return QByteArray("MZ") + QByteArray(126, 0) + body;
}

TEST(Unpacking, TinyFileGivesNothingButTheFolder) {
  testing::TempDir dir;
  // Three bytes are too few for any header, yet the target folder is still created.
  writeBytes(str(dir / "tiny"), "MSC");
  EXPECT_TRUE(Redist::unpack(str(dir / "tiny"), str(dir / "into")).isEmpty());
  EXPECT_TRUE(QFileInfo(str(dir / "into")).isDir());
}

TEST(Unpacking, PlainCabinetIsWrittenOutWholeAndExtracted) {
  testing::TempDir dir;
  // The stated size is smaller than the file: a plain cabinet is taken whole all the same.
  QByteArray cab = cabinet({{"a.dll", "AAAA"}, {"sub\\b.dll", "BBBB"}});
  writeBytes(str(dir / "x64.cab"), cab + "trailing");
  const QString into = str(dir / "into");
  // The first cabinet is written to d0_0.cab and extracted into d0_0. The backslash in a member
  // name becomes a folder, giving sub/b.dll.
  EXPECT_EQ(names(Redist::unpack(str(dir / "x64.cab"), into), into),
            (QStringList{"d0_0/a.dll", "d0_0/sub/b.dll"}));
  EXPECT_EQ(readBytes(into + "/d0_0.cab"), cab + "trailing");
  EXPECT_EQ(readBytes(into + "/d0_0/sub/b.dll"), "BBBB");
}

TEST(Unpacking, ProgramWithoutCabinetGivesNothing) {
  testing::TempDir dir;
  writeBytes(str(dir / "setup.exe"), program(QByteArray(4096, 'p')));
  EXPECT_TRUE(Redist::unpack(str(dir / "setup.exe"), str(dir / "into")).isEmpty());
  // With no cabinet found, not even a cabinet file is written.
  EXPECT_FALSE(QFileInfo::exists(str(dir / "into/d0_0.cab")));
}

TEST(Unpacking, DamagedCabinetIsSkippedAndTheNextStillComesOut) {
  testing::TempDir dir;
  // The header claims 64 bytes, which is exactly its 12 bytes plus 52 bytes of 0xEE. That makes it
  // an acceptable extent that then fails to extract, and it still takes index 0, which is why the
  // good cabinet comes out as d0_1.
  const QByteArray damaged = header(64) + QByteArray(52, '\xEE');
  writeBytes(str(dir / "setup.exe"),
             program(damaged + QByteArray(16, 'p') + cabinet({{"good.dll", "GOOD"}})));
  const QString into = str(dir / "into");
  EXPECT_EQ(names(Redist::unpack(str(dir / "setup.exe"), into), into),
            QStringList{"d0_1/good.dll"});
}

TEST(Unpacking, NestedCabinetsOpenFourLevelsDeep) {
  testing::TempDir dir;
  const QByteArray e = cabinet({{"e.dll", "EEEE"}});
  const QByteArray d = cabinet({{"e.cab", e}});
  const QByteArray c = cabinet({{"d.cab", d}});
  const QByteArray b = cabinet({{"c.cab", c}});
  // A program among the members is returned as it is, even with a cabinet inside.
  const QByteArray a = cabinet({{"a_setup.exe", program(e)}, {"b.cab", b}});
  writeBytes(str(dir / "a.cab"), a);
  const QString into = str(dir / "into");
  // a, b, c and d are opened, but e.cab, one level below d, is returned as a file. The installer
  // program among a's members is returned whole.
  EXPECT_EQ(names(Redist::unpack(str(dir / "a.cab"), into), into),
            (QStringList{"d0_0/a_setup.exe", "n0_0_1/n1_0_0/n2_0_0/d3_0/e.cab"}));
  EXPECT_EQ(readBytes(into + "/n0_0_1/n1_0_0/n2_0_0/d3_0/e.cab"), e);
}

// A program whose every 12 bytes start a cabinet header that claims the rest of the file: each
// one is an acceptable extent, so without a bound the file would be copied out once per header.
QByteArray cabinetBomb(int headers) {
  // The total is the 128-byte program prefix plus 12 bytes per header. Each header states total
  // minus its own offset, so it claims everything from itself to the end. With 2000 headers the
  // first claims 24000 bytes and each next one 12 fewer.
  const qsizetype total = 128 + 12 * headers;
  QByteArray bomb = program({});
  for (int i = 0; i < headers; ++i) bomb += header(std::uint32_t(total - bomb.size()));
  return bomb;
}

struct Written {
  int cabinets = 0;
  qint64 bytes = 0;
};

// Counts the cabinet files written below into and adds up their sizes.
Written cabinetsWritten(const QString& into) {
  Written written;
  for (const QString& f : Redist::files(into)) {
    if (!f.endsWith(".cab")) continue;
    ++written.cabinets;
    written.bytes += QFileInfo(f).size();
  }
  return written;
}

struct BoundCase {
  const char* label;
  Redist::UnpackBounds bounds;
  int cabinets;  // written before the bound stopped the unpacking
  friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.label; }
};

class CabinetBomb : public ::testing::TestWithParam<BoundCase> {};

// The headers alone hold no readable cabinet, so nothing is returned. A single note counts every
// header that was not unpacked.
TEST_P(CabinetBomb, WritesNoMoreThanTheBoundsAndSaysWhatItSkipped) {
  const BoundCase& c = GetParam();
  testing::TempDir dir;
  constexpr int kHeaders = 2000;
  const QByteArray bomb = cabinetBomb(kHeaders);
  writeBytes(str(dir / "vc_redist.x64.exe"), bomb);
  const QString into = str(dir / "into");
  QStringList notes;
  EXPECT_TRUE(Redist::unpack(
                  str(dir / "vc_redist.x64.exe"), into, [&](const QString& line) { notes << line; },
                  c.bounds)
                  .isEmpty());
  const Written written = cabinetsWritten(into);
  EXPECT_EQ(written.cabinets, c.cabinets);
  EXPECT_LE(written.bytes, c.bounds.bytes);
  ASSERT_EQ(notes.size(), 1);
  EXPECT_TRUE(notes[0].startsWith(
      QStringLiteral("vc_redist.x64.exe: %1 cabinets not unpacked").arg(kHeaders - c.cabinets)))
      << notes[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Bounds, CabinetBomb,
                         ::testing::Values(BoundCase{"DefaultCount", {}, 64},
                                           // The first cabinet is the whole file but its header;
                                           // each next is 12 bytes shorter.
                                           BoundCase{"Bytes", {64, 3 * (12 * 2000)}, 3}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Unpacking, NestedCabinetsDrawOnTheSameBounds) {
  testing::TempDir dir;
  const QByteArray inner = cabinet({{"c.dll", "CCCC"}});
  const QByteArray outer = cabinet({{"b1.cab", inner}, {"b2.cab", inner}, {"a.dll", "AAAA"}});
  writeBytes(str(dir / "x64.cab"), outer);
  const QString into = str(dir / "into");
  QStringList notes;
  // Only the cabinet count is set to 2. The note shows the other two bounds at their defaults,
  // 4096 files and 1024 MiB.
  const QStringList files =
      Redist::unpack(str(dir / "x64.cab"), into, [&](const QString& line) { notes << line; }, {2});
  // The outer cabinet and the first nested one use up the two; the second is skipped.
  EXPECT_EQ(names(files, into), (QStringList{"d0_0/a.dll", "n0_0_1/d1_0/c.dll"}));
  EXPECT_EQ(notes, QStringList{"x64.cab: 1 cabinets not unpacked (at most 2 cabinets, 4096 files "
                               "and 1024 MiB per installer)"});
}

// --- Bounded by what comes out ----------------------------------------------------------------

constexpr qint64 kMiB = qint64(1) << 20;

struct OnDisk {
  qint64 bytes = 0;
  int entries = 0;  // files and folders
};

// Every file and folder below folder counts as an entry, but only regular files add bytes.
OnDisk onDisk(const QString& folder) {
  OnDisk found;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder.toStdString())) {
    ++found.entries;
    if (item.is_regular_file()) found.bytes += qint64(item.file_size());
  }
  return found;
}

// 64 headers that all point at one compressed member: the member comes out once, not once per
// header.
TEST(UnpackBudget, HeadersSharingOneMemberExtractItOnce) {
  testing::TempDir dir;
  // An installer under 64 KiB expands to 16 MiB. Keeping the total under 64 MiB shows the member
  // was not written out 64 times, which would come to 1024 MiB.
  const QByteArray installer = testing::sharedMemberProgram(64, "zeros.dll", 16 * kMiB);
  ASSERT_LT(installer.size(), 64 * 1024);
  writeBytes(str(dir / "vc_redist.x64.exe"), installer);
  const QString into = str(dir / "into");
  QStringList notes;
  const QStringList files = Redist::unpack(str(dir / "vc_redist.x64.exe"), into,
                                           [&](const QString& line) { notes << line; });
  EXPECT_EQ(names(files, into).join(' ').toStdString(), "d0_0/zeros.dll");
  EXPECT_EQ(QFileInfo(into + "/d0_0/zeros.dll").size(), 16 * kMiB);
  EXPECT_LE(onDisk(into).bytes, 64 * kMiB);
  // No note is written, so the headers within the first extent are not reported as skipped.
  EXPECT_TRUE(notes.isEmpty()) << notes.join('\n').toStdString();
}

struct BudgetCase {
  const char* label;
  QByteArray installer;
  Redist::UnpackBounds bounds;
  int notUnpacked;  // the stopped cabinet and those skipped after it
  friend void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.label; }
};

class UnpackBudgetStops : public ::testing::TestWithParam<BudgetCase> {};

// An extraction that would pass the bounds stops there: nothing of it is returned, what it
// wrote stays within the bounds, and the note names the cabinet as not unpacked.
TEST_P(UnpackBudgetStops, AtTheBoundsWithANote) {
  const BudgetCase& c = GetParam();
  testing::TempDir dir;
  writeBytes(str(dir / "vc_redist.x64.exe"), c.installer);
  const QString into = str(dir / "into");
  QStringList notes;
  EXPECT_TRUE(Redist::unpack(
                  str(dir / "vc_redist.x64.exe"), into, [&](const QString& line) { notes << line; },
                  c.bounds)
                  .isEmpty());
  const OnDisk written = onDisk(into);
  EXPECT_LE(written.bytes, c.bounds.bytes);
  // The cabinet's own file and folder come before the extraction's.
  EXPECT_LE(written.entries, c.bounds.files + 2);
  EXPECT_EQ(notes.join('\n').toStdString(),
            QStringLiteral("vc_redist.x64.exe: %1 cabinets not unpacked (at most 64 cabinets, %2 "
                           "files and %3 MiB per installer)")
                .arg(c.notUnpacked)
                .arg(c.bounds.files)
                .arg(c.bounds.bytes / kMiB)
                .toStdString());
}

// Builds a cabinet of count one-byte members named f0.dll, f1.dll and so on.
QByteArray manyFiles(int count) {
  QList<std::pair<QString, QByteArray>> members;
  for (int i = 0; i < count; ++i) members.append({QStringLiteral("f%1.dll").arg(i), "x"});
  return cabinet(members);
}

INSTANTIATE_TEST_SUITE_P(
    Members, UnpackBudgetStops,
    ::testing::Values(
        // 1 GiB of zeros in some 2 MB, behind 64 headers. The first extraction stops, so the
        // headers inside its extent are skipped, not taken as extracted.
        BudgetCase{"GibibyteMember",
                   testing::sharedMemberProgram(64, "huge.dll", 1024 * kMiB),
                   {64, 64 * kMiB, 4096},
                   64},
        BudgetCase{"ManyFiles", manyFiles(300), {64, 64 * kMiB, 100}, 1}),
    [](const auto& info) { return std::string(info.param.label); });

struct StoppedCase {
  const char* label;
  QByteArray file;
  QStringList returned;
  QStringList left;  // every file below the unpacking folder afterwards
  friend void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.label; }
};

class UnpackBudgetStopped : public ::testing::TestWithParam<StoppedCase> {};

// What came out whole before the stop stays and is returned; nothing of the stopped cabinet
// stays on disk.
TEST_P(UnpackBudgetStopped, LeavesNothingOfTheStoppedCabinet) {
  const StoppedCase& c = GetParam();
  testing::TempDir dir;
  writeBytes(str(dir / "x64.cab"), c.file);
  const QString into = str(dir / "into");
  QStringList notes;
  const QStringList files =
      Redist::unpack(str(dir / "x64.cab"), into, [&](const QString& line) { notes << line; },
                     {64, 64 * kMiB, 4096});
  EXPECT_EQ(names(files, into), c.returned);
  QStringList left = names(Redist::files(into), into);
  left.sort();
  EXPECT_EQ(left, c.left);
  // Staying below 8 MiB shows that the huge member's partial output was removed.
  EXPECT_LT(onDisk(into).bytes, 8 * kMiB);
  EXPECT_EQ(notes.size(), 1);
}

// 1 GiB of zeros in some 2 MB: a cabinet of its own, without the program in front.
QByteArray hugeCabinet() {
  // Dropping the 128-byte program prefix leaves the cabinet alone.
  return testing::sharedMemberProgram(1, "huge.dll", 1024 * kMiB).mid(128);
}

// In Nested, huge.cab stays on disk as a member of the good cabinet but is not returned, and
// nothing of its own extraction is left.
INSTANTIATE_TEST_SUITE_P(
    Cabinets, UnpackBudgetStopped,
    ::testing::Values(StoppedCase{"NextInTheProgram",
                                  program(cabinet({{"good.dll", "GOOD"}}) + hugeCabinet()),
                                  {"d0_0/good.dll"},
                                  {"d0_0.cab", "d0_0/good.dll"}},
                      StoppedCase{"Nested",
                                  cabinet({{"good.dll", "GOOD"}, {"huge.cab", hugeCabinet()}}),
                                  {"d0_0/good.dll"},
                                  {"d0_0.cab", "d0_0/good.dll", "d0_0/huge.cab"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestrova
