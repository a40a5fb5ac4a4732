// Runtime-file names, the facts read from Windows DLLs, and version order.

#include "app/services/redist.h"

#include <gtest/gtest.h>

#include <QDir>

#include <functional>

#include "tests/app_services/redist_fixtures.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;
using testing::DllFacts;
using testing::dllImage;

// A file name and whether isWanted should accept it.
struct WantedCase {
  const char* name;
  bool wanted;
};

class WantedNames : public ::testing::TestWithParam<WantedCase> {};

TEST_P(WantedNames, MatchInAnyLetterCase) {
  EXPECT_EQ(Redist::isWanted(GetParam().name), GetParam().wanted) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, WantedNames,
    ::testing::Values(WantedCase{"MSVCP140.DLL", true}, WantedCase{"vcruntime140_1.dll", true},
                      WantedCase{"msvcp140_atomic_wait.dll", true},
                      WantedCase{"d3dcompiler_47.dll", true}, WantedCase{"XInput1_4.dll", true},
                      WantedCase{"xinput9_1_0.dll", true}, WantedCase{"xaudio2_9redist.dll", true},
                      WantedCase{"msvcp140d.dll", true}, WantedCase{"xactengine3_7.dll", true},
                      WantedCase{"d3d11.dll", false}, WantedCase{"xinput9_1_1.dll", false},
                      WantedCase{"ucrtbase.dll", false}, WantedCase{"msvcp140.exe", false}));

// Pins the count and both ends, so adding or removing an entry, or changing the first or last,
// fails here.
TEST(WantedNames, ListHoldsTheTwentyTwoPatternsInOrder) {
  ASSERT_EQ(Redist::wanted().size(), 22);
  EXPECT_EQ(Redist::wanted().first(), "msvcp1*.dll");
  EXPECT_EQ(Redist::wanted().last(), "xactengine*.dll");
}

// Raw UTF-16 code units in the machine's byte order, used to plant the OriginalFilename key by
// hand.
QByteArray utf16(const QString& text) {
  return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

// A minimal file that passes the header checks, with `tail` appended.
QByteArray headerOnly(const QByteArray& tail = {}) {
  // An x64 image with neither version nor name; the tail lands after the image's trailing zeros,
  // so cases can plant hand-made fragments.
  return dllImage({0x8664, std::nullopt, std::nullopt}) + tail;
}

// A label, a generator for the file bytes, and the expected peInfo result, where nullopt means the
// file is rejected; PrintTo shows only the label because the generator cannot be printed usefully.
struct PeCase {
  const char* label;
  std::function<QByteArray()> bytes;
  std::optional<Redist::PE> expected;
  friend void PrintTo(const PeCase& c, std::ostream* os) { *os << c.label; }
};

class PeReading : public ::testing::TestWithParam<PeCase> {};

// Each case goes through a real file, since peInfo reads from a path.
TEST_P(PeReading, ReadsMachineVersionAndStoredName) {
  testing::TempDir dir;
  const QString path = QString::fromStdString((dir / "file.dll").string());
  testing::writeBytes(path, GetParam().bytes());
  EXPECT_EQ(Redist::peInfo(path), GetParam().expected);
}

// The key without its terminator; the cases append whatever should follow it.
const QByteArray kKey = utf16("OriginalFilename");

// A name is taken only when whole and readable: spaces and tabs are trimmed, and a blank name, a
// key with nothing after it, or an unpaired surrogate gives none. A fixed block cut short by the
// end of the file still yields a four-part version rather than nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, PeReading,
    ::testing::Values(
        PeCase{"x64_with_version_and_name",
               [] {
                 return dllImage({0x8664, std::array{14, 40, 33810, 0}, "MSVCP140.dll"});
               },
               Redist::PE{0x8664, QList<int>{14, 40, 33810, 0}, "MSVCP140.dll"}},
        PeCase{"x86_is_read_too",
               [] { return dllImage({0x14C, std::array{9, 0, 1, 2}, std::nullopt}); },
               Redist::PE{0x14C, QList<int>{9, 0, 1, 2}, std::nullopt}},
        PeCase{"no_version_information", [] { return headerOnly(); },
               Redist::PE{0x8664, std::nullopt, std::nullopt}},
        PeCase{"name_trimmed_of_spaces_and_tabs",
               [] { return dllImage({0x8664, std::nullopt, " msvcp140.dll\t"}); },
               Redist::PE{0x8664, std::nullopt, "msvcp140.dll"}},
        PeCase{"blank_name_is_absent",
               [] { return dllImage({0x8664, std::nullopt, " \t "}); },
               Redist::PE{0x8664, std::nullopt, std::nullopt}},
        PeCase{"key_with_nothing_after_it", [] { return headerOnly(kKey + QByteArray(6, 0)); },
               Redist::PE{0x8664, std::nullopt, std::nullopt}},
        PeCase{"unpaired_surrogate_is_absent",
               [] { return headerOnly(kKey + QByteArray(2, 0) + QByteArray("\x00\xD8\x41\x00", 4)); },
               Redist::PE{0x8664, std::nullopt, std::nullopt}},
        PeCase{"version_signature_at_the_very_end",
               [] { return headerOnly(QByteArray("\xBD\x04\xEF\xFE\x01\x00\x0E\x00\x07", 9)); },
               Redist::PE{0x8664, QList<int>{0, 0, 0, 0}, std::nullopt}},
        PeCase{"version_halves_partly_past_the_end",
               [] {
                 return headerOnly(
                     QByteArray("\xBD\x04\xEF\xFE\x00\x00\x01\x00\x28\x00\x0E\x00\x05\x00", 14));
               },
               Redist::PE{0x8664, QList<int>{14, 40, 0, 5}, std::nullopt}},
        PeCase{"63_bytes_starting_mz", [] { return QByteArray("MZ") + QByteArray(61, 0); },
               std::nullopt},
        PeCase{"header_offset_past_the_end",
               [] {
                 QByteArray bytes = QByteArray("MZ") + QByteArray(62, 0);
                 bytes[0x3C] = char(0x40);
                 bytes[0x3E] = char(0x01);  // 0x10040
                 return bytes;
               },
               std::nullopt},
        PeCase{"not_mz", [] { return QByteArray(512, 'x'); }, std::nullopt},
        PeCase{"no_pe_signature",
               [] {
                 QByteArray bytes = headerOnly();
                 // dllImage puts the PE header at 0x80, so 0x81 is the signature's second byte.
                 bytes[0x81] = 'X';
                 return bytes;
               },
               std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// A missing path and a folder both give nullopt instead of failing.
TEST(PeReading, MissingFileOrFolderGivesNothing) {
  testing::TempDir dir;
  EXPECT_EQ(Redist::peInfo(QString::fromStdString((dir / "none.dll").string())), std::nullopt);
  EXPECT_EQ(Redist::peInfo(QString::fromStdString(dir.path().string())), std::nullopt);
}

// A member name from an installer, the name stored in its DLL if any, and the DLL name dllName
// should settle on.
struct NameCase {
  const char* member;
  std::optional<QString> stored;
  const char* expected;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.member; }
};

class InstallerMemberNames : public ::testing::TestWithParam<NameCase> {};

// The folder in front of the member is not part of any expected result, so only the last path
// component is used.
TEST_P(InstallerMemberNames, BecomeTheDllName) {
  const Redist::PE pe{0x8664, std::nullopt, GetParam().stored};
  EXPECT_EQ(Redist::dllName(QString("/work/x/") + GetParam().member, pe), GetParam().expected);
}

// Every expected name is lower case and ends in .dll, whether it comes from the stored name or is
// cut from the member by dropping a leading F_CENTRAL_ in either case and trailing suffixes such
// as _x64, _system_x64 or _amd64.
INSTANTIATE_TEST_SUITE_P(
    Members, InstallerMemberNames,
    ::testing::Values(NameCase{"F_CENTRAL_vcruntime140_1_x64", "VCRUNTIME140_1.DLL",
                               "vcruntime140_1.dll"},
                      NameCase{"f_central_mfc140u_x64", std::nullopt, "mfc140u.dll"},
                      NameCase{"vcomp140.dll_amd64", std::nullopt, "vcomp140.dll"},
                      NameCase{"concrt140_system_x64", std::nullopt, "concrt140.dll"},
                      NameCase{"x3daudio1_7.dll", std::nullopt, "x3daudio1_7.dll"},
                      NameCase{"xinput1_3_x64", "xinput1_3.dll.mui", "xinput1_3.dll"},
                      // A stored name the member does not contain is not believed.
                      NameCase{"F_CENTRAL_msvcp140_x64", "other.dll", "msvcp140.dll"}));

struct NewerCase {
  Redist::Version a;
  Redist::Version b;
  bool expected;
  friend void PrintTo(const NewerCase& c, std::ostream* os) {
    const auto text = [](const Redist::Version& v) {
      QStringList parts;
      for (int n : v.value_or(QList<int>{})) parts << QString::number(n);
      return v ? parts.join('.').toStdString() : std::string("none");
    };
    *os << text(c.a) << " vs " << text(c.b);
  }
};

class VersionOrder : public ::testing::TestWithParam<NewerCase> {};

TEST_P(VersionOrder, StrictlyNewer) {
  EXPECT_EQ(Redist::newer(GetParam().a, GetParam().b), GetParam().expected);
}

using V = QList<int>;
// Parts compare from the left; when one list is a prefix of the other the longer one is newer, a
// missing version is never newer, {1} beats a missing one while {0} does not, and equal lists are
// not newer.
INSTANTIATE_TEST_SUITE_P(Versions, VersionOrder,
                         ::testing::Values(NewerCase{V{14, 40, 3, 0}, V{14, 38, 9, 0}, true},
                                           NewerCase{V{14, 38, 9, 0}, V{14, 40, 3, 0}, false},
                                           NewerCase{V{14, 40}, V{14, 40, 0}, false},
                                           NewerCase{V{14, 40, 0}, V{14, 40}, true},
                                           NewerCase{std::nullopt, V{0}, false},
                                           NewerCase{V{0}, std::nullopt, false},
                                           NewerCase{V{1}, std::nullopt, true},
                                           NewerCase{V{14, 40, 2, 0}, V{14, 40, 2, 0}, false}));

}  // namespace
}  // namespace kestrova
