/*
 * Checks zip unpacking, adb lookup and download-and-install, and the wired link, all inside a
 * temporary folder. Helpers build zip archives in memory with libarchive, either from listed
 * entries or as a small download that inflates to a huge run of zeros. HttpServer gives each
 * loopback connection the same canned response from a background thread and counts requests, so a
 * test can tell whether a second install downloaded again. The AdbInstall fixture points PATH at
 * an empty folder and the layout at the temporary folder, so only an adb a test puts there can be
 * found; TearDown restores PATH.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "quor/server_core/listener.h"
#include "quor/wired/wired.h"
#include "tests/quor_wired/fake_adb.h"
#include "tests/support/test_support.h"

namespace quor::wired {
namespace {

using kestrova::testing::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova::testing::readFile;
using kestrova::testing::TempDir;

// ---- zip archives made with libarchive ----------------------------------------------------------

struct Entry {
  // `mode` defaults to 0644 for plain files; a non-empty `symlink` turns the entry into a link,
  // whose mode make_zip ignores.
  Entry(std::string name, std::string content, unsigned mode = 0644, std::string symlink = {})
      : name(std::move(name)), content(std::move(content)), mode(mode), symlink(std::move(symlink)) {}
  std::string name;
  std::string content;
  unsigned mode;
  std::string symlink;  // non-empty: a link to this target
};

// Writes into a fixed 4 MiB buffer; libarchive keeps the count of bytes written in `used`, and
// that count trims the string once the archive is closed.
std::string make_zip(const std::vector<Entry>& entries) {
  std::string out(4 * 1024 * 1024, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (!e.symlink.empty()) {
      // Links get 0777 and no size; a regular file's size must be set before the header so the
      // header and data agree.
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the trailing central directory, so it must come before the resize or the result
  // would lack it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A fixed seed gives the same bytes on every run; each 32-bit draw is cut to one char, so the data
// barely compresses.
std::string noise(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

const std::string kFakeAdbScript = "#!/bin/sh\necho fake adb\n";

// adb carries the set-user-id bit (04755), the noise file makes the archive large, and adb-link is
// a relative link to its sibling.
std::string platform_tools_zip() {
  return make_zip({{"platform-tools/adb", kFakeAdbScript, 04755},
                   {"platform-tools/lib/noise.bin", noise(200'000)},
                   {"platform-tools/adb-link", "", 0, "adb"}});
}

// ---- unpacking ----------------------------------------------------------------------------------

TEST(Unpack, KeepsPathsAndModesButNoSetIdBits) {
  TempDir dir;
  const auto folder = dir / "bin";
  ASSERT_TRUE(unpack_zip(platform_tools_zip(), folder));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "platform-tools/adb").c_str(), &st), 0);
  // The mask keeps the permission and set-id bits: 04755 went in and 0755 must come out, so only
  // the set-user-id bit was dropped.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(folder / "platform-tools/adb"), kFakeAdbScript);
  EXPECT_EQ(readFile(folder / "platform-tools/lib/noise.bin").size(), 200'000u);
  // The link keeps its relative target as written; it is not resolved to an absolute path.
  EXPECT_EQ(fs::read_symlink(folder / "platform-tools/adb-link"), "adb");
}

struct RefusedCase {
  const char* name;
  Entry entry;
};

class UnpackRefuses : public ::testing::TestWithParam<RefusedCase> {};

// Each case pairs a valid adb with one bad entry; the whole archive must be refused.
TEST_P(UnpackRefuses, EntriesOutsideTheFolderAndWritesNothing) {
  TempDir dir;
  const auto folder = dir / "a/bin";
  const auto r = unpack_zip(
      make_zip({{"platform-tools/adb", kFakeAdbScript, 0755}, GetParam().entry}), folder);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("outside the folder"), std::string::npos)
      << r.error().display();
  // Not even the valid adb entry may be left behind.
  EXPECT_FALSE(fs::exists(folder / "platform-tools"));
  // a/evil is where "platform-tools/../../evil" lands: a/bin/platform-tools, up to a/bin, up to a.
  // A link to "../../evil" inside platform-tools resolves there too.
  EXPECT_FALSE(fs::exists(dir / "a/evil"));
}

// The last argument names each instantiation after its case, e.g. UnpackRefuses/DotDot.
INSTANTIATE_TEST_SUITE_P(
    Entries, UnpackRefuses,
    ::testing::Values(RefusedCase{"DotDot", {"platform-tools/../../evil", "x"}},
                      RefusedCase{"Absolute", {"/tmp/kestrova-unpack-evil", "x"}},
                      RefusedCase{"SymlinkOut", {"platform-tools/link", "", 0, "../../evil"}},
                      RefusedCase{"SymlinkAbsolute", {"platform-tools/link", "", 0, "/etc"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unpack, NotAZipIsAnError) {
  TempDir dir;
  // An HTML page, as a server might send in place of the archive, is not a zip.
  EXPECT_FALSE(unpack_zip("<html>not found</html>", dir / "bin"));
}

// libarchive reads this archive's garbled central directory (its one record's name runs to the
// end of the archive) as a failure without any message.
TEST(Unpack, FailureWithoutAMessageIsAnError) {
  TempDir dir;
  std::string zip = make_zip({{"platform-tools/adb", kFakeAdbScript, 0755}});
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) |
                                    static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  // 22 is the size of the end-of-central-directory record when the archive has no comment.
  const std::size_t end = zip.size() - 22;  // the end-of-central-directory record
  ASSERT_EQ(zip.compare(end, 4, "PK\5\6"), 0);
  // Bytes 16 to 19 of that record hold the central directory's offset, little-endian, put together
  // from two 16-bit halves.
  const std::size_t record = u16(end + 16) | u16(end + 18) << 16;
  ASSERT_EQ(zip.compare(record, 4, "PK\1\2"), 0);
  // The length that makes the record's name run from the end of its fixed 46-byte header, past its
  // extra field and comment lengths, to the archive's last byte.
  const std::size_t name = zip.size() - (record + 46 + u16(record + 30) + u16(record + 32));
  // Bytes 28 and 29 of a central directory record are its name length, written low byte first.
  zip[record + 28] = static_cast<char>(name & 0xFF);
  zip[record + 29] = static_cast<char>(name >> 8);

  const auto r = unpack_zip(zip, dir / "bin");
  ASSERT_FALSE(r);
  // unpack_zip must still give a message when libarchive supplies none.
  EXPECT_FALSE(r.error().display().empty());
}

// A download of some hundred kilobytes that inflates to `size` zero bytes, adb behind it or,
// with `adb_first`, before it.
std::string zeros_zip(std::uint64_t size, bool adb_first = false) {
  // Deflated zeros come out far smaller than 1/256 of their size, so this buffer holds the
  // archive: for 512 MiB it is 2 MiB plus 1 MiB.
  std::string out(size / 256 + 1024 * 1024, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  // Clearing the entry first keeps fields from the other entry out of this header.
  const auto add_zeros = [&] {
    archive_entry_clear(entry);
    archive_entry_set_pathname(entry, "platform-tools/zeros");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    const std::string chunk(1 << 20, '\0');
    // Writes in 1 MiB chunks, the last cut to what remains; 512 MiB takes 512 writes.
    for (std::uint64_t done = 0; done < size; done += chunk.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
      EXPECT_EQ(archive_write_data(a, chunk.data(), n), static_cast<la_ssize_t>(n));
    }
  };
  const auto add_adb = [&] {
    archive_entry_clear(entry);
    archive_entry_set_pathname(entry, "platform-tools/adb");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(kFakeAdbScript.size()));
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    archive_write_data(a, kFakeAdbScript.data(), kFakeAdbScript.size());
  };
  // With adb_first, adb is written before the zeros, so an unpack that stops in the zeros has
  // already written adb.
  if (adb_first) add_adb();
  add_zeros();
  if (!adb_first) add_adb();
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Sums the sizes of the files anywhere below `folder`, to show how much an unpack wrote.
std::uint64_t bytes_below(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) total += item.file_size();
  }
  return total;
}

struct ChainCase {
  const char* name;
  std::vector<Entry> links;
};

class UnpackRefusesChain : public ::testing::TestWithParam<ChainCase> {};

// Links that each read as inside the top folder, but lead out of it through one another.
TEST_P(UnpackRefusesChain, AndLeavesNothingThatLeadsOut) {
  TempDir dir;
  const auto folder = dir / "a/bin";
  std::vector<Entry> entries{{"platform-tools/adb", kFakeAdbScript, 0755}};
  entries.insert(entries.end(), GetParam().links.begin(), GetParam().links.end());
  const auto r = unpack_zip(make_zip(entries), folder);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("outside the folder"), std::string::npos)
      << r.error().display();
  // Nothing may appear beside bin in a/, e.g. a file written through a link.
  std::vector<std::string> beside;
  for (const auto& item : fs::directory_iterator(dir / "a")) {
    beside.push_back(item.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"bin"});
  const auto root = fs::canonical(folder / "platform-tools");
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (!item.is_symlink()) continue;
    const auto resolved = fs::weakly_canonical(item.path()).string();
    // rfind at position 0 is a prefix test: each link left behind must resolve under
    // platform-tools.
    EXPECT_EQ(resolved.rfind(root.string(), 0), 0u) << item.path() << " leads to " << resolved;
  }
}

// Both orders are tried: in Reversed, up1 is written while y does not exist yet.
INSTANTIATE_TEST_SUITE_P(Links, UnpackRefusesChain,
                         ::testing::Values(ChainCase{"Forward",
                                                     {{"platform-tools/y", "", 0, "."},
                                                      {"platform-tools/up1", "", 0, "y/.."}}},
                                           ChainCase{"Reversed",
                                                     {{"platform-tools/up1", "", 0, "y/.."},
                                                      {"platform-tools/y", "", 0, "."}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a loopback HTTP server ---------------------------------------------------------------------

// Answers every request with `head` (status line and headers, without the blank line) and
// `body`; with `stall` it sends the head and then nothing until it is destroyed.
class HttpServer {
 public:
  // Binding with a zeroed address leaves port 0, so the kernel picks a free port, which
  // getsockname then reads back.
  HttpServer(std::string head, std::string body, bool stall = false)
      : head_(std::move(head)), body_(std::move(body)), stall_(stall) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after fd_ and port_ are set, because serve reads them.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The thread is stopped and joined before the socket closes, so serve never polls a closed
  // descriptor.
  ~HttpServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  // The server ignores the request, so the path only shapes the URL the client sends.
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/platform-tools-latest.zip";
  }
  // Counts connections answered, whatever they asked for.
  int requests() const { return requests_; }

 private:
  // Polls in 50 ms slices and checks for a stop between them; it returns false only once a stop is
  // requested.
  static bool readable(int fd, std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void serve(std::stop_token stop) {
    // Connections are served one at a time, each to completion.
    while (readable(fd_, stop)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      // Reads until the blank line that ends the headers, the peer closes, or a stop is requested;
      // the request's content is never looked at.
      while (request.find("\r\n\r\n") == std::string::npos && readable(c, stop)) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      // The head has no trailing line break, so this adds it, and "Connection: close" lets a
      // client without Content-Length read the body to the end of the connection.
      const std::string out = head_ + "\r\nConnection: close\r\n\r\n" + (stall_ ? "" : body_);
      for (std::size_t sent = 0; sent < out.size();) {
        // MSG_NOSIGNAL makes a send to a closed client fail with an error instead of raising
        // SIGPIPE in the test process.
        const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      // A stalled response keeps the connection open until the client sends, closes, or the server
      // stops.
      if (stall_) readable(c, stop);
      ::close(c);
    }
  }

  std::string head_, body_;
  bool stall_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the server thread writes it while the test thread reads it.
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

// ---- locating and installing ------------------------------------------------------------------

// A search path without adb unless the test puts one there, and a layout in a temporary folder.
class AdbInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH is saved before it is replaced; if it was unset, TearDown sets it to empty.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    fs::create_directories(search_);
    ::setenv("PATH", search_.c_str(), 1);
    layout_.executables_dir = dir_ / "bin";
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  fs::path local_adb() const { return dir_ / "bin/platform-tools/adb"; }

  TempDir dir_;
  // Initialised from dir_, which works only because dir_ is declared first.
  fs::path search_ = dir_ / "search";
  std::string old_path_;
  common::Layout layout_;
};

TEST_F(AdbInstall, SearchPathFirstThenTheLocalCopyWithoutRunningIt) {
  EXPECT_EQ(adb_exe_path(layout_), std::nullopt);

  testing::FakeAdb local(local_adb().parent_path(), {});
  // The local copy is found once it exists, and its empty log shows it was not run.
  EXPECT_EQ(adb_exe_path(layout_), local_adb().string());
  EXPECT_TRUE(local.calls().empty());

  testing::FakeAdb on_path(search_, {});
  // An adb on PATH wins and is given by its bare name; its log shows one run with no arguments, a
  // probe.
  EXPECT_EQ(adb_exe_path(layout_), "adb");
  EXPECT_EQ(on_path.calls(), std::vector<std::string>{""});
}

struct DownloadCase {
  const char* name;
  const char* length;  // Content-Length's value, "#" standing for the body's length; nullptr: none
  bool progress;
};

class AdbDownload : public AdbInstall, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(AdbDownload, InstallsOnceWithProgressWhenTheLengthIsAnnounced) {
  const std::string zip = platform_tools_zip();
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip";
  if (GetParam().length) {
    std::string value = GetParam().length;
    // "#" becomes the body's length, e.g. "+#" sends "+" followed by the number.
    if (const auto at = value.find('#'); at != std::string::npos) {
      value.replace(at, 1, std::to_string(zip.size()));
    }
    head += "\r\nContent-Length: " + value;
  }
  HttpServer server(head, zip);
  std::vector<float> fractions;
  DownloadOptions options{server.url(), 5s, [&](float f) { fractions.push_back(f); }};

  auto adb = download_and_install_adb(layout_, options);
  ASSERT_TRUE(adb) << adb.error().display();
  EXPECT_EQ(*adb, local_adb().string());
  EXPECT_EQ(readFile(local_adb()), kFakeAdbScript);

  if (GetParam().progress) {
    // One event per chunk of at most 65535 bytes, rising to exactly 1.
    ASSERT_GE(fractions.size(), (zip.size() + 65534) / 65535);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0f);
  } else {
    EXPECT_TRUE(fractions.empty());
  }

  // A second install finds the unpacked copy, so the server sees no new request.
  ASSERT_TRUE(download_and_install_adb(layout_, options));
  EXPECT_EQ(server.requests(), 1) << "the unpacked copy is used from then on";
}

// The three cases without progress still install, because the body is read to the end of the
// connection.
INSTANTIATE_TEST_SUITE_P(Lengths, AdbDownload,
                         ::testing::Values(DownloadCase{"Exact", "#", true},
                                           DownloadCase{"None", nullptr, false},
                                           DownloadCase{"LeadingPlus", "+#", true},
                                           // A length that does not read announces nothing:
                                           // the body is read to the connection's end.
                                           DownloadCase{"Negative", "-#", false},
                                           DownloadCase{"FollowedByLetters", "#kB", false},
                                           DownloadCase{"Empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::string head;
  std::string body;
  bool stall;
  // Compared with text(), the outermost message; display() shows the whole chain when the check
  // fails.
  std::string context;  // the error's outermost text; "download": the download's
};

class AdbDownloadFails : public AdbInstall, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AdbDownloadFails, WithItsContext) {
  const FailureCase& c = GetParam();
  HttpServer server(c.head, c.body, c.stall);
  // A 300 ms timeout lets the stalled case fail quickly.
  auto r = download_and_install_adb(layout_, {server.url(), 300ms, [](float) {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            c.context == "download" ? "Failed to download ADB from " + server.url() : c.context)
      << r.error().display();
  EXPECT_FALSE(fs::exists(local_adb()));
}

// NotFound's body of 9 bytes and NotAZip's 6 bytes match their Content-Length; NoAdbInside sends
// no length and is read to the end of the connection.
INSTANTIATE_TEST_SUITE_P(
    Responses, AdbDownloadFails,
    ::testing::Values(FailureCase{"Stalled", "HTTP/1.1 200 OK\r\nContent-Length: 100000", "", true,
                                  "download"},
                      FailureCase{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 9",
                                  "not found", false, "download"},
                      FailureCase{"NotAZip", "HTTP/1.1 200 OK\r\nContent-Length: 6", "<html>",
                                  false, "Failed to install ADB"},
                      FailureCase{"NoAdbInside", "HTTP/1.1 200 OK",
                                  make_zip({{"platform-tools/NOTICE.txt", "n"}}), false,
                                  "Failed to get ADB path after installation"}),
    [](const auto& info) { return std::string(info.param.name); });

// The install fails with a clear error once the archive has unpacked to its budget, which
// bounds what the download writes.
TEST_F(AdbInstall, ArchiveThatUnpacksBeyondTheBudgetFails) {
  // 256 MiB is 268435456 bytes, the figure the error message gives.
  constexpr std::uint64_t kBudget = 256 * 1024 * 1024;
  const std::string zip = zeros_zip(2 * kBudget);
  // The archive unpacks to 512 MiB but downloads as under 2 MiB.
  ASSERT_LT(zip.size(), 2u * 1024 * 1024);
  HttpServer server("HTTP/1.1 200 OK", zip);
  const auto r = download_and_install_adb(layout_, {server.url(), 5s, [](float) {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Failed to install ADB: the archive unpacks to more than 268435456 bytes");
  // Whatever was unpacked before the failure stays within the budget.
  EXPECT_LE(bytes_below(layout_.executables_dir), kBudget);
  EXPECT_FALSE(fs::exists(local_adb()));
}

// An adb written before the unpack failed is no installed adb: a later pass must not run it.
TEST_F(AdbInstall, FailedUnpackLeavesNoAdbBehind) {
  // adb comes before the 512 MiB of zeros, so it is on disk when the unpack fails.
  const std::string zip = zeros_zip(512 * 1024 * 1024, true);
  HttpServer server("HTTP/1.1 200 OK", zip);
  ASSERT_FALSE(download_and_install_adb(layout_, {server.url(), 5s, [](float) {}}));
  EXPECT_FALSE(fs::exists(local_adb()));
  EXPECT_FALSE(adb_exe_path(layout_));
}

struct BesideCase {
  const char* name;
  std::vector<Entry> entries;  // beside the platform tools' adb
  bool installs;
};

class AdbInstallBeside : public AdbInstall, public ::testing::WithParamInterface<BesideCase> {};

// The executables folder may be the one that holds the user's session file: an archive writes
// nothing there but its top folder, whatever its other entries and links say.
TEST_P(AdbInstallBeside, WritesOnlyBelowTheTopFolder) {
  const fs::path data = layout_.executables_dir;
  // Making the config folder the executables folder puts the session file beside platform-tools.
  layout_.config_dir = data;
  const std::string session = "{\"session_settings\": {}}";
  fs::create_directories(data);
  std::ofstream(common::session_file_path(layout_), std::ios::binary) << session;

  std::vector<Entry> entries{{"platform-tools/adb", kFakeAdbScript, 0755}};
  entries.insert(entries.end(), GetParam().entries.begin(), GetParam().entries.end());
  HttpServer server("HTTP/1.1 200 OK", make_zip(entries));
  auto adb = download_and_install_adb(layout_, {server.url(), 5s, [](float) {}});
  if (GetParam().installs) {
    ASSERT_TRUE(adb) << adb.error().display();
    EXPECT_EQ(*adb, local_adb().string());
  } else {
    ASSERT_FALSE(adb);
    EXPECT_EQ(adb.error().text(), "Failed to install ADB") << adb.error().display();
    EXPECT_FALSE(fs::exists(local_adb()));
  }

  // The session file must be unchanged whether or not the install succeeds.
  EXPECT_EQ(readFile(common::session_file_path(layout_)), session);
  std::vector<std::string> beside;
  for (const auto& item : fs::directory_iterator(dir_.path())) {
    beside.push_back(item.path().filename().string());
  }
  std::sort(beside.begin(), beside.end());
  // Nothing may appear next to bin and search in the temporary folder.
  EXPECT_EQ(beside, (std::vector<std::string>{"bin", "search"}));
  std::vector<std::string> in_data;
  for (const auto& item : fs::directory_iterator(data)) {
    in_data.push_back(item.path().filename().string());
  }
  std::sort(in_data.begin(), in_data.end());
  EXPECT_EQ(in_data,
            (GetParam().installs ? std::vector<std::string>{"platform-tools", "session.json"}
                                 : std::vector<std::string>{"session.json"}));
  // A refused install may leave no platform-tools, and then there are no links to check.
  if (!fs::exists(data / "platform-tools")) return;
  const auto top = fs::canonical(data / "platform-tools");
  for (const auto& item : fs::recursive_directory_iterator(top)) {
    if (!item.is_symlink()) continue;
    const auto resolved = fs::weakly_canonical(item.path());
    // A path outside `top` comes out relative with a leading "..", or empty when no relative path
    // exists.
    const auto below = resolved.lexically_relative(top);
    EXPECT_TRUE(!below.empty() && *below.begin() != "..")
        << item.path() << " leads to " << resolved;
  }
}

// In each case marked true, the stray entry is left unwritten and the install still succeeds; only
// the links below are refused.
INSTANTIATE_TEST_SUITE_P(
    Entries, AdbInstallBeside,
    ::testing::Values(
        BesideCase{"SessionFile", {{"session.json", "{\"hostile\": true}"}}, true},
        BesideCase{"OtherFolders", {{"evil/run.sh", "x", 0755}, {"notes.txt", "x"}}, true},
        BesideCase{"DotDotOutOfTheTop", {{"platform-tools/../session.json", "{}"}}, true},
        // Skipped as the top folder itself, so it cannot turn the folder into a link.
        BesideCase{"TopFolderAsLink",
                   {{"platform-tools", "", 0, "."}, {"platform-tools/session.json", "{}"}},
                   true},
        BesideCase{"LinkUpToTheSessionFile",
                   {{"platform-tools/session", "", 0, "../session.json"}},
                   false},
        BesideCase{"LinkUpToTheFolder",
                   {{"platform-tools/data", "", 0, ".."}, {"platform-tools/data/x.txt", "x"}},
                   false},
        // The writer replaces a link on an entry's way with a folder, so the file lands
        // below the top folder and the link is gone.
        BesideCase{"ChainUpThenWriteThrough",
                   {{"platform-tools/y", "", 0, "."},
                    {"platform-tools/up", "", 0, "y/.."},
                    {"platform-tools/up/session.json", "{}"}},
                   true},
        BesideCase{"ChainUp",
                   {{"platform-tools/y", "", 0, "."}, {"platform-tools/up", "", 0, "y/.."}},
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdbInstall, ListenerLinkInstallsAndChecksThroughAdb) {
  // Only "devices -l" gets an answer: the header line and no devices.
  testing::FakeAdb adb(search_, {{"devices -l", "List of devices attached\n"}});
  ::setenv("PATH", (search_.string() + ":" + old_path_).c_str(), 1);
  auto link = server_core::make_adb_wired_link(layout_);
  std::string error;
  const auto path = link->install_adb(error);
  ASSERT_TRUE(path) << error;
  EXPECT_EQ(*path, "adb");
  auto check = link->check_wired_client(*path, 9943, {});
  EXPECT_EQ(check.kind, server_core::WiredCheck::Kind::NotReady);
  EXPECT_EQ(check.text, "No wired devices found");
  link->stop_adb_server(*path);
  // The first, empty call is the lookup's probe run with no arguments.
  EXPECT_EQ(adb.calls(), (std::vector<std::string>{"", "devices -l", "kill-server"}));
}

}  // namespace
}  // namespace quor::wired
