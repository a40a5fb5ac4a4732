/*
 * Tests how SteamCmd finds its script and how it installs itself. installBlocking is run against a
 * loopback HTTP server in the same process, which serves tar.gz archives built in memory with
 * libarchive. The parameter table covers a good download, an HTTP error, a missing or
 * non-executable steamcmd.sh, an empty archive, and entries that would escape the target folder
 * through "..", an absolute path or a symlink. Each bad case must throw a Failure whose text
 * contains a given fragment, and none may leave a usable install. Further tests cover overwriting
 * an earlier copy and a server that cannot be reached.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <string>
#include <thread>
#include <vector>

#include "app/core/support.h"
#include "app/services/steamcmd.h"
#include "tests/app_core/test_env.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;

QString str(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

// The ASSERT returns only from this helper, not from the calling test. Permissions are owner read
// and write, plus owner execute when asked; group and others get nothing.
void writeFile(const QString& path, const QByteArray& content, bool executable) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                      (executable ? QFile::ExeOwner : QFile::Permissions()));
}

TEST(SteamCmdScript, SystemWideWinsOnlyWhenExecutable) {
  struct Case {
    const char* name;
    bool systemWide;
    bool systemWideExecutable;
    bool own;
    bool expectSystemWide;
    bool installed;
  };
  // In "system not executable" the own script wins even though the system file exists. In
  // "neither" scriptIn still answers with the own path, while installedIn reports false.
  for (const Case& c : {Case{"both", true, true, true, true, true},
                        Case{"system only", true, true, false, true, true},
                        Case{"system not executable", true, false, true, false, true},
                        Case{"neither", false, false, false, false, false}}) {
    testing::TempDir dir;
    const QString system = str(dir / "bin/steamcmd");
    const QString own = str(dir / "support/steamcmd");
    if (c.systemWide) writeFile(system, "#!/bin/sh\n", c.systemWideExecutable);
    if (c.own) writeFile(own + "/steamcmd.sh", "#!/bin/sh\n", true);
    EXPECT_EQ(SteamCmd::scriptIn(system, own), c.expectSystemWide ? system : own + "/steamcmd.sh")
        << c.name;
    EXPECT_EQ(SteamCmd::installedIn(system, own), c.installed) << c.name;
  }
}

TEST(SteamCmdScript, DefaultsToValvesArchiveAndTheOwnFolder) {
  EXPECT_EQ(SteamCmd::download().scheme(), "https");
  EXPECT_TRUE(SteamCmd::download().path().endsWith("/client/installer/steamcmd_osx.tar.gz"));
  // The script() check depends on the host, so it only runs when no executable system-wide
  // steamcmd is present.
  if (!QFileInfo(SteamCmd::systemWide).isExecutable()) {
    EXPECT_EQ(SteamCmd::script(), Paths::steamcmd() + "/steamcmd.sh");
  }
}

// For a symlink, content is the link target rather than file data.
struct Member {
  std::string name;
  std::string content;
  bool executable = false;
  bool symlink = false;
};

// Builds a gzip-compressed pax archive entirely in memory. libarchive writes into a fixed buffer
// and reports the byte count in used, so the whole archive must fit in 1 << 20 = 1,048,576 bytes.
QByteArray tarGz(const std::vector<Member>& members) {
  QByteArray out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    if (m.symlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.content.c_str());
      // Symlink entries carry no data block, only the target set above.
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      // The 0755 mode is what lets the installer see an executable steamcmd.sh.
      archive_entry_set_perm(e, m.executable ? 0755 : 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    archive_write_header(a, e);
    if (!m.symlink) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the last data and the gzip trailer, so used is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return QByteArray(buffer.data(), static_cast<qsizetype>(used));
}

// Answers one HTTP request on 127.0.0.1 with a fixed status and body.
class OneShotServer {
 public:
  // The zero-initialised address leaves port 0, so the kernel picks a free loopback port, which
  // getsockname then reads back. A thread serves exactly one connection and then closes it.
  OneShotServer(int status, QByteArray body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The body and status are captured by value, so the thread does not depend on the
    // constructor's arguments.
    thread_ = std::thread([this, status, body] {
      const int client = ::accept(fd_, nullptr, nullptr);
      // If accept fails, the thread ends without answering.
      if (client < 0) return;
      std::string request;
      char chunk[4096];
      // Reads only until the blank line that ends the headers. Any request body is ignored, and
      // end of stream or an error stops the loop.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(client, chunk, sizeof chunk);
        if (got <= 0) break;
        request.append(chunk, static_cast<size_t>(got));
      }
      // The reason phrase is a fixed "X". Content-Length and Connection: close tell the client
      // where the body ends.
      const QByteArray response = "HTTP/1.1 " + QByteArray::number(status) +
                                  " X\r\nContent-Length: " + QByteArray::number(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
      // Loops because write may send only part of the response.
      for (qsizetype sent = 0; sent < response.size();) {
        const ssize_t n = ::write(client, response.constData() + sent,
                                  static_cast<size_t>(response.size() - sent));
        if (n <= 0) break;
        sent += n;
      }
      ::close(client);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The path matches the one the default download URL is checked to end with.
  QUrl url() const {
    return QUrl(
        QStringLiteral("http://127.0.0.1:%1/client/installer/steamcmd_osx.tar.gz").arg(port_));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// failure is a fragment the Failure text must contain, or empty when the install must succeed.
struct InstallCase {
  const char* name;
  int status;
  std::vector<Member> members;
  const char* failure;  // empty: the installation works
};

class SteamCmdInstall : public ::testing::TestWithParam<InstallCase> {};

TEST_P(SteamCmdInstall, UnpacksValvesArchiveSafely) {
  const InstallCase& c = GetParam();
  testing::TempDir dir;
  const QString folder = str(dir / "support/steamcmd");
  OneShotServer server(c.status, tarGz(c.members));
  try {
    SteamCmd::installBlocking(server.url(), folder);
    EXPECT_STREQ(c.failure, "") << "installed";
    // The system path points at nothing, so only the installed folder can satisfy installedIn.
    EXPECT_TRUE(SteamCmd::installedIn(str(dir / "none"), folder));
    EXPECT_TRUE(QFileInfo::exists(folder + "/linux32/steamcmd"));
  } catch (const Failure& failure) {
    // Fails at once if a case meant to succeed threw.
    ASSERT_STRNE(c.failure, "") << failure.text().toStdString();
    EXPECT_TRUE(failure.text().contains(QString::fromUtf8(c.failure)))
        << failure.text().toStdString();
    // A failed install must not leave a script that counts as installed.
    EXPECT_FALSE(SteamCmd::installedIn(str(dir / "none"), folder));
  }
  // Nothing ever lands outside the folder.
  EXPECT_FALSE(QFileInfo::exists(str(dir / "support/evil")));
  EXPECT_FALSE(QFileInfo::exists(str(dir / "evil")));
}

const Member kScript{"steamcmd.sh", "#!/bin/sh\necho steamcmd\n", true};
// The success check looks for this file in the installed folder.
const Member kBinary{"linux32/steamcmd", "ELF", true};

INSTANTIATE_TEST_SUITE_P(
    Table, SteamCmdInstall,
    ::testing::Values(
        InstallCase{"Works", 200, {kScript, kBinary}, ""},
        InstallCase{"NotFound", 404, {kScript}, "steamcmd could not be downloaded from Valve"},
        InstallCase{"NoScript", 200, {kBinary}, "steamcmd.sh"},
        InstallCase{
            "ScriptNotExecutable", 200, {{"steamcmd.sh", "#!/bin/sh\n", false}}, "steamcmd.sh"},
        InstallCase{"DotDotRefused", 200, {{"../evil", "x"}, kScript}, "outside"},
        InstallCase{"AbsoluteRefused", 200, {{"/tmp/../evil", "x"}, kScript}, "outside"},
        InstallCase{"WriteThroughSymlinkRefused",
                    200,
                    {{"escape", "..", false, true}, {"escape/evil", "x"}, kScript},
                    "outside"},
        InstallCase{"EmptyArchive", 200, {}, "steamcmd.sh"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SteamCmdInstallAgain, OverwritesAnEarlierCopy) {
  testing::TempDir dir;
  const QString folder = str(dir / "steamcmd");
  // The earlier script is not executable and holds different text, so both the content and
  // installedIn show it was replaced.
  writeFile(folder + "/steamcmd.sh", "old", false);
  OneShotServer server(200, tarGz({kScript, kBinary}));
  SteamCmd::installBlocking(server.url(), folder);
  QFile script(folder + "/steamcmd.sh");
  ASSERT_TRUE(script.open(QIODevice::ReadOnly));
  EXPECT_EQ(script.readAll(), QByteArray::fromStdString(kScript.content));
  EXPECT_TRUE(SteamCmd::installedIn(str(dir / "none"), folder));
}

TEST(SteamCmdInstallAgain, UnreachableServerFailsWithTheTransferError) {
  testing::TempDir dir;
  // freeTcpPort gives the URL a port to connect to while no server is started on it.
  const QUrl url(QStringLiteral("http://127.0.0.1:%1/x.tar.gz").arg(testing::freeTcpPort()));
  try {
    SteamCmd::installBlocking(url, str(dir / "steamcmd"));
    FAIL() << "installed without a server";
  } catch (const Failure& failure) {
    EXPECT_FALSE(failure.text().isEmpty());
  }
  // The target folder exists even though the download failed.
  EXPECT_TRUE(QFileInfo(str(dir / "steamcmd")).isDir());
}

}  // namespace
}  // namespace kestrova
