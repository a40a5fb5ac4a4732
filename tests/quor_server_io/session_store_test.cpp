/*
 * Tests the session store. load_session reads session.json into a SessionStore holding the
 * session, its derived settings and its path. set_session_values, apply_client_list_action and
 * reset_client_connections change the store, and changes are saved and announced as Session
 * events, which CaptureLog records alongside log lines. Parameterised suites cover recovery from
 * unreadable files, failed path edits that must change nothing, each client list action, the
 * client list's limits and the byte bounds of one entry. Other tests cover mark_streaming,
 * clearing up other writers' temporaries, file permissions and that readers always see a whole
 * saved file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "quor/server_io/server_io.h"
#include "tests/quor_server_core/capture_log.h"
#include "tests/support/test_support.h"

namespace quor::server_io {
namespace {

using kestrova::testing::PrintTo;

namespace fs = std::filesystem;
using events::PathStep;
using events::PathValuePair;
using kestrova::testing::readFile;
using kestrova::testing::TempDir;
using session::Json;
using testing::CaptureLog;

void write_file(const fs::path& path, const std::string& bytes) {
  // Binary mode with truncation puts the given bytes on disk unchanged, so cases such as invalid
  // UTF-8 or a lone "{" reach the loader as written.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string stored_text(const session::SessionConfig& s) {
  // The reference text of a saved session is session::write indented by two spaces, and saves are
  // expected to match it byte for byte.
  return session::write(s).dump(2);
}

common::IpAddress ip(std::uint8_t last) {
  return common::IpAddress::v4(10, 0, 0, last);
}

session::SessionConfig session_with_client() {
  // The default session plus one trusted entry keyed "quest.local" with one manual address; many
  // tests put this in a store and act on that key.
  session::SessionConfig s = session::default_session();
  session::ClientConnectionConfig c;
  c.display_name = "Quest";
  c.manual_ips = {*session::IpAddress::parse("10.0.0.1")};
  c.trusted = true;
  s.client_connections.emplace("quest.local", c);
  return s;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  // A fresh capture is installed for each test, so every count of log lines and Session events
  // covers that test alone.
  void SetUp() override { log = CaptureLog::install(); }
  void TearDown() override { CaptureLog::uninstall(); }
  // The config folder is not created by the fixture: tests that need a file make it, and tests of
  // unsaved changes check that it is still absent.
  fs::path file() const { return dir / "config" / "session.json"; }
  std::vector<std::string> files_in_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file().parent_path())) {
      names.push_back(e.path().filename().string());
    }
    // Names are sorted so that comparisons do not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir;
  std::shared_ptr<CaptureLog> log;
};

// ---- loading --------------------------------------------------------------------------------

struct LoadCase {
  const char* name;
  std::optional<std::string> content;    // absent: no file
  bool want_stored_session;              // the valid file's session, else the default
  std::vector<std::string> want_log;     // prefixes the one log line may start with
  std::optional<std::string> want_copy;  // name of the copy holding the file's text
  bool rewritten;                        // session.json then holds the indented session
};

// The "valid" load case and the failed-edit tests start from this text, so their session is
// session_with_client.
const std::string kValid = stored_text(session_with_client());

class LoadSession : public SessionStoreTest, public ::testing::WithParamInterface<LoadCase> {};

// A case writes its content if any, loads it, and then checks the session, derived settings and
// path, the log line, the folder's files and whether session.json was rewritten.
TEST_P(LoadSession, RecoversWithTheRightSessionLineAndCopy) {
  const LoadCase& c = GetParam();
  if (c.content) {
    fs::create_directories(file().parent_path());
    write_file(file(), *c.content);
  }
  SessionStore store = load_session(file());

  const session::SessionConfig want =
      c.want_stored_session ? session_with_client() : session::default_session();
  EXPECT_EQ(store.session, want);
  // The settings must be derived from whichever session load settled on, the default as well as
  // the stored one.
  EXPECT_EQ(store.settings, session::session_to_settings(want));
  EXPECT_EQ(store.session_file_path, file());

  auto lines = log->log_lines();
  if (!c.want_log.empty()) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "quor_server_io");
    // rfind(p, 0) == 0 is a prefix test; several prefixes are allowed because the "{}" case may
    // log either the success or the error line.
    EXPECT_TRUE(std::any_of(c.want_log.begin(), c.want_log.end(), [&](const std::string& p) {
      return lines[0].message.rfind(p, 0) == 0;
    })) << lines[0].message;
  } else {
    EXPECT_TRUE(lines.empty());
  }

  std::vector<std::string> want_files;
  // session.json is expected only if the case wrote it or load rewrote it; a missing file stays
  // missing.
  if (c.content || c.rewritten) want_files.push_back("session.json");
  if (c.want_copy) want_files.push_back(*c.want_copy);
  std::sort(want_files.begin(), want_files.end());
  EXPECT_EQ(files_in_folder(), want_files);
  if (c.want_copy) {
    EXPECT_EQ(readFile(file().parent_path() / *c.want_copy), *c.content);
  }

  if (c.rewritten) {
    const std::string text = readFile(file());
    EXPECT_EQ(text, stored_text(want));
    // The rewritten file has no trailing newline and opens as an indented object, as dump(2)
    // produces.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
  } else if (c.content) {
    // A file that is not rewritten must be left exactly as it was written.
    EXPECT_EQ(readFile(file()), *c.content);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSession,
    ::testing::Values(
        LoadCase{"missing", std::nullopt, false, {}, std::nullopt, false},
        LoadCase{"zero_bytes", "", false, {}, std::nullopt, false},
        LoadCase{"bad_utf8", "{\"a\": \"\xff\xfe\"}", false, {}, std::nullopt, false},
        LoadCase{"opening_brace",
                 "{",
                 false,
                 {"Failed to load session.json. Its contents will be reset and the original file "
                  "content stored as session_invalid.json. See error message below for "
                  "details:\n"},
                 "session_invalid.json",
                 false},
        // Carried forward onto the default session, whether the settings could be kept or not.
        LoadCase{"empty_object",
                 "{}",
                 false,
                 {"Session extrapolated successfully. Old session.json is stored as "
                  "session_old.json",
                  "Error while extrapolating session. Old session.json is stored as "
                  "session_old.json. "},
                 "session_old.json",
                 true},
        LoadCase{"valid", kValid, true, {}, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One line tells how a carried file went, with every value that fell back, each kept to that
// line though the file's own keys may hold line breaks.
TEST_F(SessionStoreTest, TheExtrapolationLineNamesEveryFallback) {
  Json old = session::write(session::default_session());
  // 70000 is past the u16 range, so the port must fall back to its default and be named in the
  // line.
  old["session_settings"]["connection"]["stream_port"] = 70000;
  // The key holds a newline and the entry has only a display name; the entry is expected to be
  // reported as dropped.
  old["client_connections"]["bad\nKestrova: headset: 1 fps"] = {{"display_name", "no trust"}};
  fs::create_directories(file().parent_path());
  write_file(file(), old.dump());
  (void)load_session(file());
  const auto lines = log->log_lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0].message;
  // The line is Info even though values fell back, since the session was still carried forward.
  EXPECT_EQ(lines[0].level, common::LogLevel::Info);
  EXPECT_TRUE(
      line.starts_with("Session extrapolated successfully. Old session.json is stored as "
                       "session_old.json. Kept from a fresh session: "))
      << line;
  EXPECT_NE(line.find("session_settings.connection.stream_port: the number 70000 does not fit "
                      "u16; the default is kept; "),
            std::string::npos)
      << line;
  // The newline in the key is written as backslash and n, which is why the whole line holds no
  // '\n'.
  EXPECT_NE(line.find("client_connections.bad\\nKestrova: headset: 1 fps: dropped"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(SessionStoreTest, WithoutAPathNothingIsReadOrWritten) {
  // With no path, load reads nothing and returns the default; the save after it writes no folder
  // but still announces one Session event.
  SessionStore store = load_session(std::nullopt);
  EXPECT_EQ(store.session, session::default_session());
  EXPECT_FALSE(store.session_file_path);
  save_and_broadcast_session(store);
  EXPECT_FALSE(fs::exists(file().parent_path()));
  EXPECT_EQ(log->events_of<events::Session>().size(), 1u);
}

// ---- value edits ----------------------------------------------------------------------------

TEST_F(SessionStoreTest, AValueEditSavesReDerivesAndAnnounces) {
  // With no file, the store starts from the default; the edit then saves the file, re-derives the
  // settings and announces the written session once.
  SessionStore store = load_session(file());
  Status s = set_session_values(
      store, {PathValuePair{{std::string("session_settings"), std::string("connection"),
                             std::string("statistics_history_size")},
                            Json(128)}});
  ASSERT_TRUE(s.ok()) << *s.error;
  // The settings are checked and not just the session, showing they are re-derived after the edit.
  EXPECT_EQ(store.settings.connection.statistics_history_size, 128u);
  EXPECT_EQ(readFile(file()), stored_text(store.session));
  auto announced = log->events_of<events::Session>();
  ASSERT_EQ(announced.size(), 1u);
  // The announced event carries the same JSON that session::write gives for the store's session.
  EXPECT_EQ(announced[0].session, session::write(store.session));
}

struct EditCase {
  const char* name;
  std::vector<PathValuePair> pairs;
  // An empty want_error is never used by the cases below.
  std::string want_error;  // whole text, or a prefix ending in "*"
};

class FailedEdit : public SessionStoreTest, public ::testing::WithParamInterface<EditCase> {};

// Every failed edit must leave the store, the file and the event log as they were, even when an
// earlier pair in the same call was valid, as in second_pair_fails.
TEST_P(FailedEdit, ChangesNothing) {
  fs::create_directories(file().parent_path());
  write_file(file(), kValid);
  SessionStore store = load_session(file());
  // The whole store is copied before the edit so that the session and settings can be compared
  // afterwards.
  const SessionStore before = store;
  const std::string file_before = readFile(file());

  Status s = set_session_values(store, GetParam().pairs);
  ASSERT_FALSE(s.ok());
  const std::string& want = GetParam().want_error;
  // A trailing "*" makes the rest a prefix; "*" alone is an empty prefix, so only the failure
  // itself is checked.
  if (!want.empty() && want.back() == '*') {
    EXPECT_EQ(s.error->rfind(want.substr(0, want.size() - 1), 0), 0u) << *s.error;
  } else {
    EXPECT_EQ(*s.error, want);
  }
  EXPECT_EQ(store.session, before.session);
  EXPECT_EQ(store.settings, before.settings);
  EXPECT_EQ(readFile(file()), file_before);
  // events() is empty: no Session event, nor any other event, may come from a refused edit.
  EXPECT_TRUE(log->events().empty());
}

// This path leads to the seeded entry's manual_ips array; ips_and appends one more step, a uint64
// for an array index or a string for a key.
const std::vector<PathStep> kIps = {std::string("client_connections"), std::string("quest.local"),
                                    std::string("manual_ips")};

std::vector<PathStep> ips_and(PathStep last) {
  auto p = kIps;
  p.push_back(std::move(last));
  return p;
}

// Errors print an index as [n] and a name in quotes. With one address, index 1 equals the length
// and is not found; an index on an object and a name on an array are also not found. Setting the
// whole session to 5 and a string in a number field fail with any text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedEdit,
    ::testing::Values(
        EditCase{"second_pair_fails",
                 {PathValuePair{ips_and(std::uint64_t{0}), Json("10.0.0.7")},
                  PathValuePair{{std::string("session_settings"), std::string("nope")}, Json(1)}},
                 "From path [session_settings, nope]: segment \"nope\" not found"},
        EditCase{"index_equal_to_length",
                 {PathValuePair{ips_and(std::uint64_t{1}), Json("10.0.0.7")}},
                 "From path [client_connections, quest.local, manual_ips, [1]]: segment [1] not "
                 "found"},
        EditCase{"index_on_object",
                 {PathValuePair{{std::string("session_settings"), std::uint64_t{0}}, Json(1)}},
                 "From path [session_settings, [0]]: segment [0] not found"},
        EditCase{"name_on_array",
                 {PathValuePair{ips_and(std::string("x")), Json(1)}},
                 "From path [client_connections, quest.local, manual_ips, x]: segment \"x\" not "
                 "found"},
        EditCase{"empty_path_with_a_non_session", {PathValuePair{{}, Json(5)}}, "*"},
        EditCase{"wrong_type",
                 {PathValuePair{{std::string("session_settings"), std::string("connection"),
                                 std::string("statistics_history_size")},
                                Json("many")}},
                 "*"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- client list ----------------------------------------------------------------------------

struct ActionCase {
  const char* name;
  std::string hostname;
  events::ClientListAction action;
  bool want_change;
  // check, when set, inspects the client list after the action; an empty function skips it.
  std::function<void(const session::ClientConnections&)> check;
};

class ClientListActions : public SessionStoreTest,
                          public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ClientListActions, SaveAndAnnounceExactlyTheChanges) {
  // The seeded session is set only in memory, so session.json exists afterwards only if the action
  // saved.
  SessionStore store = load_session(file());
  store.session = session_with_client();
  const auto before = store.session.client_connections;

  apply_client_list_action(store, GetParam().hostname, GetParam().action);

  const auto& clients = store.session.client_connections;
  const std::size_t events = log->events_of<events::Session>().size();
  if (GetParam().want_change) {
    EXPECT_EQ(events, 1u);
    EXPECT_EQ(readFile(file()), stored_text(store.session));
  } else {
    EXPECT_EQ(events, 0u);
    EXPECT_EQ(clients, before);
    // An action that changes nothing must neither save nor announce, so the file never appears.
    EXPECT_FALSE(fs::exists(file()));
  }
  if (GetParam().check) GetParam().check(clients);
}

namespace cl = events::client_list;

const session::ClientConnectionConfig& quest(const session::ClientConnections& c) {
  return c.at("quest.local");
}

// Adding a known host changes nothing; a new host gets "Unknown", the given trust, its addresses
// without repeats and no current address. The same name and Trust on a trusted entry still count
// as changes. The same state, an empty current address when none is set, and an unknown host
// change nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientListActions,
    ::testing::Values(
        ActionCase{"add_known_host", "quest.local", cl::AddIfMissing{false, {ip(9)}}, false, {}},
        ActionCase{"add_new_host", "pico.local", cl::AddIfMissing{true, {ip(3), ip(3)}}, true,
                   [](const auto& c) {
                     const auto& e = c.at("pico.local");
                     EXPECT_EQ(e.display_name, "Unknown");
                     EXPECT_TRUE(e.trusted);
                     EXPECT_EQ(e.manual_ips.size(), 1u);
                     EXPECT_FALSE(e.current_ip);
                   }},
        ActionCase{"same_display_name", "quest.local", cl::SetDisplayName{"Quest"}, true, {}},
        ActionCase{"trust_trusted", "quest.local", cl::Trust{}, true, {}},
        ActionCase{"manual_ips_collapse", "quest.local", cl::SetManualIps{{ip(5), ip(5), ip(6)}},
                   true, [](const auto& c) { EXPECT_EQ(quest(c).manual_ips.size(), 2u); }},
        ActionCase{"remove", "quest.local", cl::RemoveEntry{}, true,
                   [](const auto& c) { EXPECT_TRUE(c.empty()); }},
        ActionCase{"same_current_ip", "quest.local", cl::UpdateCurrentIp{}, false, {}},
        ActionCase{"new_current_ip", "quest.local", cl::UpdateCurrentIp{ip(4)}, true,
                   [](const auto& c) { EXPECT_EQ(quest(c).current_ip->to_string(), "10.0.0.4"); }},
        ActionCase{"same_state",
                   "quest.local",
                   cl::SetConnectionState{events::ConnectionState::Disconnected},
                   false,
                   {}},
        ActionCase{"new_state", "quest.local",
                   cl::SetConnectionState{events::ConnectionState::Streaming}, true,
                   [](const auto& c) {
                     EXPECT_EQ(quest(c).connection_state, session::ConnectionState::Streaming);
                   }},
        ActionCase{"unknown_host", "nobody.local", cl::Trust{}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The untrusted entry is removed, and the trusted one loses its state and current address but
// keeps its name and manual addresses.
TEST_F(SessionStoreTest, ResetLeavesOnlyTrustedClientsDisconnectedWithoutAddress) {
  SessionStore store = load_session(file());
  store.session = session_with_client();
  auto& trusted = store.session.client_connections.at("quest.local");
  trusted.connection_state = session::ConnectionState::Streaming;
  trusted.current_ip = *session::IpAddress::parse("10.0.0.2");
  session::ClientConnectionConfig stranger;
  stranger.display_name = "Stranger";
  store.session.client_connections.emplace("stranger.local", stranger);

  reset_client_connections(store);

  const auto& clients = store.session.client_connections;
  ASSERT_EQ(clients.size(), 1u);
  const auto& q = clients.at("quest.local");
  EXPECT_EQ(q.connection_state, session::ConnectionState::Disconnected);
  EXPECT_FALSE(q.current_ip);
  EXPECT_EQ(q.display_name, "Quest");
  EXPECT_EQ(q.manual_ips, session_with_client().client_connections.at("quest.local").manual_ips);
  // Each change is saved and announced by itself.
  EXPECT_EQ(log->events_of<events::Session>().size(), 3u);
}

// ---- the client list's limits ------------------------------------------------------------------

using events::ConnectionState;

void act(SessionStore& s, const std::string& host, events::ClientListAction action) {
  // act only forwards the action, which keeps the long limit scenarios readable.
  apply_client_list_action(s, host, std::move(action));
}
// What the dashboard's "add" does, and discovery for a name it has not met.
void add(SessionStore& s, const std::string& host) {
  // The first field of AddIfMissing is the trust flag, as the add_new_host case checks.
  act(s, host, cl::AddIfMissing{true, {}});
}
// What a handshake does to its client's entry, up to streaming and from there to its end.
void begin_stream(SessionStore& s, const std::string& host) {
  // A host run through begin_stream ends with a display name and the Streaming state, unlike one
  // that was only added.
  add(s, host);
  act(s, host, cl::SetConnectionState{ConnectionState::Connecting});
  act(s, host, cl::UpdateCurrentIp{ip(7)});
  act(s, host, cl::SetDisplayName{"Headset " + host});
  act(s, host, cl::SetConnectionState{ConnectionState::Streaming});
}
void end_stream(SessionStore& s, const std::string& host) {
  // The end passes through Disconnecting before Disconnected.
  act(s, host, cl::SetConnectionState{ConnectionState::Disconnecting});
  act(s, host, cl::SetConnectionState{ConnectionState::Disconnected});
}
void stream_once(SessionStore& s, const std::string& host) {
  begin_stream(s, host);
  end_stream(s, host);
}
std::string name(const char* prefix, int i) {
  // name("n", 3) gives "n3", so the expected sets below list hosts by the loop index that made
  // them.
  return prefix + std::to_string(i);
}

std::set<std::string> hosts(const session::ClientConnections& clients) {
  std::set<std::string> out;
  for (const auto& [host, entry] : clients) out.insert(host);
  return out;
}
std::set<std::string> hosts_in_file(const fs::path& file) {
  // Parsing the saved JSON checks what reached the disk, not only what the store holds in memory.
  const Json stored = Json::parse(readFile(file));
  std::set<std::string> out;
  for (const auto& [host, entry] : stored.at("client_connections").items()) out.insert(host);
  return out;
}

struct LimitCase {
  const char* name;
  std::function<void(SessionStore&)> steps;
  std::set<std::string> kept;
};

class ClientListLimit : public SessionStoreTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ClientListLimit, KeepsTheEntriesAUserWouldKeep) {
  SessionStore store = load_session(file());
  // The limits are lowered to 4 entries, at most 2 of them never streamed, so a few dozen steps
  // overflow them; memory and file must then agree on the kept hosts.
  store.client_limits = {.max_entries = 4, .max_never_streamed = 2};
  GetParam().steps(store);
  EXPECT_EQ(hosts(store.session.client_connections), GetParam().kept);
  // Read back from the disk: each removal went out with the change that made it.
  EXPECT_EQ(hosts_in_file(file()), GetParam().kept);
  // The file must equal the indented session text, so no save was skipped along the way.
  EXPECT_EQ(readFile(file()), stored_text(store.session));
}

Json too_many_clients() {
  Json clients = Json::object();
  // Nine default entries n0 to n8 named "Unknown" with no streaming order, plus a named, trusted
  // "quest" with stream_sequence 5; under the 4/2 limits the expected kept set is quest, n6, n7
  // and n8.
  for (int i = 0; i < 9; ++i) {
    session::ClientConnectionConfig entry;
    entry.display_name = "Unknown";
    clients[name("n", i)] = session::write(entry);
  }
  clients["quest"] = {{"display_name", "Quest"},
                      {"current_ip", nullptr},
                      {"manual_ips", Json::array()},
                      {"trusted", true},
                      {"connection_state", "Disconnected"},
                      {"stream_sequence", 5}};
  return clients;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientListLimit,
    ::testing::Values(
        // The dashboard adds whatever it is sent, from anyone: only names that never
        // streamed go, the oldest first.
        LimitCase{"DashboardAdditionsPushOutOnlyTheOldestNeverStreamed",
                  [](SessionStore& s) {
                    add(s, "client.wired");
                    stream_once(s, "quest");
                    // Forty unnamed additions after one wired name and one streamed host keep the
                    // two older names plus only the last two added, n38 and n39.
                    for (int i = 0; i < 40; ++i) add(s, name("n", i));
                  },
                  {"client.wired", "quest", "n38", "n39"}},
        // Names that each stream once and leave, as one host can make them: the list keeps
        // its size and the latest.
        LimitCase{"NamesThatStreamOncePushOutTheOnesThatStreamedLongestAgo",
                  [](SessionStore& s) {
                    // Forty hosts that each stream once leave the four that streamed most
                    // recently, a36 to a39.
                    for (int i = 0; i < 40; ++i) stream_once(s, name("a", i));
                  },
                  {"a36", "a37", "a38", "a39"}},
        // The user's headset streamed for the whole time names streamed once each: it
        // streamed after them, and only names that streamed later still push it out.
        LimitCase{"AHeadsetThatStreamedThroughoutOutlastsTheNamesOfMeanwhile",
                  [](SessionStore& s) {
                    // Only quest counts as running, so it stays while a0 to a9 come and go; after
                    // it ends it ranks after them, and only a10 and a11 push older ones out.
                    s.session_running = [](const std::string& host) { return host == "quest"; };
                    begin_stream(s, "quest");
                    for (int i = 0; i < 10; ++i) stream_once(s, name("a", i));
                    end_stream(s, "quest");
                    for (int i = 10; i < 12; ++i) stream_once(s, name("a", i));
                  },
                  {"quest", "a9", "a10", "a11"}},
        LimitCase{"AHeadsetAwayWhileNamesStreamGoesAtItsTurn",
                  [](SessionStore& s) {
                    // quest streamed before the four others, so it is the one that streamed
                    // longest ago and is pushed out by the fourth.
                    stream_once(s, "quest");
                    for (int i = 0; i < 4; ++i) stream_once(s, name("a", i));
                  },
                  {"a0", "a1", "a2", "a3"}},
        // Entries whose session runs (in a handshake or streaming) stay past the limit; the
        // list comes back to it as they end, the one that streamed last kept each time.
        LimitCase{"EntriesOfRunningSessionsStayUntilTheyEnd",
                  [](SessionStore& s) {
                    // The set is shared, so the function copied into the store sees the inserts
                    // and erases made later in this scenario.
                    const auto running = std::make_shared<std::set<std::string>>();
                    s.session_running = [running](const std::string& host) {
                      return running->contains(host);
                    };
                    for (int i = 0; i < 6; ++i) {
                      running->insert(name("s", i));
                      begin_stream(s, name("s", i));
                    }
                    running->insert("c");
                    add(s, "c");
                    act(s, "c", cl::SetConnectionState{ConnectionState::Connecting});
                    // Seven running entries stay though the limit is four.
                    EXPECT_EQ(s.session.client_connections.size(), 7u);
                    act(s, "c", cl::SetConnectionState{ConnectionState::Disconnected});
                    running->erase("c");
                    // Once "c" is disconnected and no longer running, it is removed at once,
                    // leaving the six running streams.
                    EXPECT_EQ(s.session.client_connections.size(), 6u);
                    for (int i = 0; i < 6; ++i) {
                      // As each stream ends, the list shrinks back to four; the ones that streamed
                      // last, s2 to s5, remain.
                      end_stream(s, name("s", i));
                      running->erase(name("s", i));
                    }
                  },
                  {"s2", "s3", "s4", "s5"}},
        // The dashboard can set any state on any entry: one that no running session backs
        // counts as Disconnected, so the states it sets keep nothing past the limit.
        LimitCase{"StatesNoSessionBacksCountAsDisconnected",
                  [](SessionStore& s) {
                    s.session_running = [](const std::string& host) { return host == "quest"; };
                    add(s, "client.wired");
                    stream_once(s, "quest");
                    // quest counts as running, so Connecting keeps it; the n entries set to
                    // Connected have no running session and count as Disconnected.
                    act(s, "quest", cl::SetConnectionState{ConnectionState::Connecting});
                    for (int i = 0; i < 10; ++i) {
                      add(s, name("n", i));
                      act(s, name("n", i), cl::SetConnectionState{ConnectionState::Connected});
                    }
                  },
                  {"client.wired", "quest", "n8", "n9"}},
        // A new name while every other entry streamed once: the one that streamed longest
        // ago makes room, until names that never streamed are more than their share.
        LimitCase{"ANewNameIsKeptUntilNeverStreamedOnesPassTheirShare",
                  [](SessionStore& s) {
                    // With four streamed entries, adding new0 pushes out a0, the one that streamed
                    // longest ago, as checked just below.
                    for (int i = 0; i < 4; ++i) stream_once(s, name("a", i));
                    add(s, "new0");
                    EXPECT_EQ(hosts(s.session.client_connections),
                              (std::set<std::string>{"a1", "a2", "a3", "new0"}));
                    // A third never-streamed name passes their share of two, so new0, the oldest
                    // of them, goes; a2 and a3 stay.
                    add(s, "new1");
                    add(s, "new2");
                  },
                  {"a3", "new1", "new2", "a2"}},
        // Among names that never streamed, one a handshake never named goes before one it
        // named (it answered, and may be the user's headset that failed once).
        LimitCase{"UnnamedNeverStreamedGoBeforeNamed",
                  [](SessionStore& s) {
                    // Only "named" has a display name set by an action; it outlasts the unnamed n0
                    // to n5, of which the last three stay.
                    add(s, "named");
                    act(s, "named", cl::SetDisplayName{"Quest"});
                    for (int i = 0; i < 6; ++i) add(s, name("n", i));
                  },
                  {"named", "n3", "n4", "n5"}},
        // Whole-session edits from the dashboard are bounded too, with the same order.
        LimitCase{"ValuesSetByPathAreBounded",
                  [](SessionStore& s) {
                    ASSERT_TRUE(
                        set_session_values(s, {PathValuePair{{std::string("client_connections")},
                                                             too_many_clients()}})
                            .ok());
                  },
                  {"quest", "n6", "n7", "n8"}},
        LimitCase{"AReplacedSessionIsBounded",
                  [](SessionStore& s) {
                    Json session = session::write(s.session);
                    session["client_connections"] = too_many_clients();
                    // The session is assigned directly, so the limit is applied by
                    // save_and_broadcast_session alone.
                    s.session = session::read<session::SessionConfig>(session);
                    save_and_broadcast_session(s);
                  },
                  {"quest", "n6", "n7", "n8"}},
        // A count pushed to the top by an edit still leaves room for later ones.
        LimitCase{"ACountAtItsTopIsRenumbered",
                  [](SessionStore& s) {
                    stream_once(s, "a0");
                    stream_once(s, "top");
                    // The counter is set to the largest uint64; later streams must still rank
                    // after it, which the kept set a2 to a5, without "top", shows.
                    s.session.client_connections.at("top").stream_sequence =
                        std::numeric_limits<std::uint64_t>::max();
                    for (int i = 1; i < 6; ++i) stream_once(s, name("a", i));
                  },
                  {"a2", "a3", "a4", "a5"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the bounds of one entry --------------------------------------------------------------------

constexpr std::size_t kNameBound = session::kMaxDisplayNameBytes;

std::string letters(std::size_t count) {
  return std::string(count, 'a');
}

struct CutCase {
  const char* name;
  std::string given;
  std::string stored;
};

class DisplayNameCut : public SessionStoreTest, public ::testing::WithParamInterface<CutCase> {};

// Whatever name a handshake or the dashboard gives, the entry keeps a start of it that ends at a
// character's end, and it is saved (a broken character would make the save fail).
TEST_P(DisplayNameCut, EndsAtACharactersEndAndIsSaved) {
  SessionStore store = load_session(file());
  store.session = session_with_client();
  act(store, "quest.local", cl::SetDisplayName{GetParam().given});
  EXPECT_EQ(quest(store.session.client_connections).display_name, GetParam().stored);
  const Json stored = Json::parse(readFile(file()));
  EXPECT_EQ(stored.at("client_connections").at("quest.local").at("display_name"),
            GetParam().stored);
}

// In UTF-8 é takes two bytes, € three and U+1F600 four. With bound B, for example, B-1 letters
// then é make B+1 bytes: é crosses the bound and is dropped whole, leaving B-1 letters. Control
// bytes are one byte each and are cut at exactly B.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayNameCut,
    ::testing::Values(
        CutCase{"UnknownAsSeeded", "Unknown", "Unknown"},
        CutCase{"AsciiAtTheBound", letters(kNameBound), letters(kNameBound)},
        CutCase{"AsciiPastTheBound", letters(kNameBound) + "bcd", letters(kNameBound)},
        CutCase{"TwoBytesEndingAtTheBound", letters(kNameBound - 2) + "\u00e9x",
                letters(kNameBound - 2) + "\u00e9"},
        CutCase{"TwoBytesAcrossTheBound", letters(kNameBound - 1) + "\u00e9",
                letters(kNameBound - 1)},
        CutCase{"ThreeBytesEndingAtTheBound", letters(kNameBound - 3) + "\u20acx",
                letters(kNameBound - 3) + "\u20ac"},
        CutCase{"ThreeBytesOneAcross", letters(kNameBound - 2) + "\u20ac", letters(kNameBound - 2)},
        CutCase{"ThreeBytesTwoAcross", letters(kNameBound - 1) + "\u20ac", letters(kNameBound - 1)},
        CutCase{"FourBytesEndingAtTheBound", letters(kNameBound - 4) + "\U0001F600x",
                letters(kNameBound - 4) + "\U0001F600"},
        CutCase{"FourBytesOneAcross", letters(kNameBound - 3) + "\U0001F600",
                letters(kNameBound - 3)},
        CutCase{"FourBytesThreeAcross", letters(kNameBound - 1) + "\U0001F600",
                letters(kNameBound - 1)},
        CutCase{"AMegabyteOfEscapes", std::string(1 << 20, '\x01'),
                std::string(kNameBound, '\x01')}),
    [](const auto& info) { return std::string(info.param.name); });

// A host name is the entry's key: one past the bound is refused whole, by an action, a value
// set by path and a replaced session alike.
TEST_F(SessionStoreTest, AHostNamePastTheBoundIsNeverStored) {
  // A host name exactly at the bound is accepted; one more byte is refused.
  const std::string longest(session::kMaxHostnameBytes, 'h');
  const std::string longer = longest + "h";
  SessionStore store = load_session(file());
  act(store, longer, cl::AddIfMissing{true, {ip(1)}});
  EXPECT_TRUE(store.session.client_connections.empty());
  EXPECT_FALSE(fs::exists(file()));  // nothing changed, nothing saved
  act(store, longest, cl::AddIfMissing{true, {ip(1)}});
  EXPECT_EQ(hosts_in_file(file()), std::set<std::string>{longest});

  Json clients = Json::object();
  // Through a path edit the over-long host is dropped while the edit still succeeds and keeps
  // "quest".
  clients[longer] = session::write(session::ClientConnectionConfig{});
  clients["quest"] = session::write(session::ClientConnectionConfig{});
  ASSERT_TRUE(
      set_session_values(store, {PathValuePair{{std::string("client_connections")}, clients}})
          .ok());
  EXPECT_EQ(hosts_in_file(file()), std::set<std::string>{"quest"});

  clients.erase("quest");
  clients["pico"] = session::write(session::ClientConnectionConfig{});
  Json replacement = session::write(store.session);
  replacement["client_connections"] = clients;
  // A replaced session holding the over-long host and pico saves only pico.
  store.session = session::read<session::SessionConfig>(replacement);
  save_and_broadcast_session(store);
  EXPECT_EQ(hosts_in_file(file()), std::set<std::string>{"pico"});
}

// However many addresses a request lists, an entry keeps the bound of them.
TEST_F(SessionStoreTest, AnEntryKeepsAtMostTheBoundOfManualAddresses) {
  std::vector<common::IpAddress> many;
  Json listed = Json::array();
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    many.push_back(
        common::IpAddress::v4(10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)));
    if (i < 40) listed.push_back(many.back().to_string());
  }
  SessionStore store = load_session(file());
  const auto addresses_in_file = [&](const std::string& host) {
    return Json::parse(readFile(file())).at("client_connections").at(host).at("manual_ips").size();
  };
  act(store, "added", cl::AddIfMissing{true, many});
  // Both adding and setting addresses keep kMaxManualIps of them, whatever the request lists.
  EXPECT_EQ(addresses_in_file("added"), session::kMaxManualIps);
  act(store, "set", cl::AddIfMissing{true, {}});
  act(store, "set", cl::SetManualIps{many});
  EXPECT_EQ(addresses_in_file("set"), session::kMaxManualIps);
  ASSERT_TRUE(
      set_session_values(store, {PathValuePair{{std::string("client_connections"),
                                                std::string("set"), std::string("manual_ips")},
                                               listed}})
          .ok());
  // A path edit of the list is bounded in the same way, and it leaves the other entry's list as it
  // was.
  EXPECT_EQ(addresses_in_file("set"), session::kMaxManualIps);
  EXPECT_EQ(addresses_in_file("added"), session::kMaxManualIps);
}

// The bounds together keep the whole file small whatever the entries are given: a full list of
// the longest host names kept and of longer display names, each byte one the file writes as a
// six-byte escape, each entry given more IPv6 addresses than it keeps.
TEST_F(SessionStoreTest, AFullListOfTheLongestEntriesStaysWithinAQuarterMegabyte) {
  SessionStore store = load_session(file());
  std::vector<common::IpAddress> widest;
  for (std::uint8_t i = 0; i < 40; ++i) {
    // Each address is IPv6 with every byte 0xEE but the last, which makes each one distinct.
    common::IpAddress ip;
    ip.v6 = true;
    ip.octets.fill(0xEE);
    ip.octets[15] = i;
    widest.push_back(ip);
  }
  // The default limits apply here, so the list fills to their max_entries.
  for (std::size_t i = 0; i < ClientListLimits{}.max_entries; ++i) {
    std::string host(session::kMaxHostnameBytes, '\x01');
    // The first 8 bytes become "h" plus a seven-digit number, keeping each host distinct and at
    // the hostname bound; the rest are \x01, which the file writes as a six-byte escape.
    host.replace(0, 8, "h" + std::to_string(1000000 + i));
    act(store, host, cl::AddIfMissing{true, widest});
    act(store, host, cl::SetDisplayName{std::string(4096, '\x01')});
  }
  EXPECT_EQ(hosts_in_file(file()).size(), ClientListLimits{}.max_entries);
  // 256u << 10 is 262144 bytes.
  EXPECT_LT(fs::file_size(file()), 256u << 10);
}

// A file written before the bounds (here: a megabyte of name, one of host name, forty
// addresses) still loads as the session it is, its entries bounded; the start's save writes
// them so.
TEST_F(SessionStoreTest, AFileFromBeforeTheBoundsLoadsBounded) {
  // Two bytes short of the bound, then a four-byte character that crosses it, so the loaded name
  // is name_start alone.
  const std::string name_start = std::string(kNameBound - 2, '\x01');
  Json text = session::write(session::default_session());
  Json ips = Json::array();
  for (int i = 0; i < 40; ++i) ips.push_back("10.0.1." + std::to_string(i));
  text["client_connections"]["quest"] = {
      {"display_name", name_start + "\U0001F600" + std::string(1 << 20, '\x01')},
      {"current_ip", nullptr},
      {"manual_ips", ips},
      {"trusted", true},
      {"connection_state", "Disconnected"},
      {"stream_sequence", 3}};
  // The same entry under a one-megabyte host name must be dropped on load.
  text["client_connections"][std::string(1 << 20, 'h')] = text["client_connections"]["quest"];
  fs::create_directories(file().parent_path());
  write_file(file(), text.dump(2));

  SessionStore store = load_session(file());
  // No log line and no copy: the file is read as it is, only bounded.
  EXPECT_TRUE(log->log_lines().empty());  // read as it is, not carried forward
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{"session.json"});
  EXPECT_EQ(hosts(store.session.client_connections), std::set<std::string>{"quest"});
  const auto& quest = store.session.client_connections.at("quest");
  EXPECT_EQ(quest.display_name, name_start);
  EXPECT_EQ(quest.manual_ips.size(), session::kMaxManualIps);
  // The stored streaming order is kept through the load.
  EXPECT_EQ(quest.stream_sequence, std::optional<std::uint64_t>(3));

  reset_client_connections(store);
  save_and_broadcast_session(store);
  EXPECT_EQ(readFile(file()), stored_text(store.session));
  // 64u << 10 is 65536 bytes.
  EXPECT_LT(fs::file_size(file()), 64u << 10);
}

// Which entry streamed longest ago is kept in the file, so a restart (every session starts
// one) goes on in the same order, whatever the names' order.
TEST_F(SessionStoreTest, TheOrderOfStreamingSurvivesARestart) {
  const ClientListLimits limits{.max_entries = 4, .max_never_streamed = 2};
  {
    SessionStore store = load_session(file());
    store.client_limits = limits;
    // The hosts are in reverse alphabetical order, so an order taken from the names would keep
    // different ones.
    for (const char* host : {"z", "y", "x", "w"}) stream_once(store, host);
  }
  SessionStore store = load_session(file());
  store.client_limits = limits;
  // The reload and reset act as a start; the order of streaming comes from the file alone.
  reset_client_connections(store);
  // v pushes out z, which streamed first; b then pushes out y.
  stream_once(store, "v");
  EXPECT_EQ(hosts_in_file(file()), (std::set<std::string>{"y", "x", "w", "v"}));
  stream_once(store, "b");
  EXPECT_EQ(hosts_in_file(file()), (std::set<std::string>{"x", "w", "v", "b"}));
}

// The address a client streams from is saved with its Streaming state, in the same save, and
// again when it streams from another; a handshake that never streams (whoever took the control
// connection, as `current_ip` records) leaves it, and a restart keeps it while it forgets the
// current address. An entry that never streamed is written without it.
TEST_F(SessionStoreTest, TheAddressAClientStreamedFromIsSavedAndSurvivesARestart) {
  const auto in_file = [&](const std::string& host) {
    const Json stored = Json::parse(readFile(file())).at("client_connections").at(host);
    // A missing stream_ip key gives a null Json, which is how an entry that never streamed is
    // checked.
    return stored.contains("stream_ip") ? stored.at("stream_ip") : Json();
  };
  {
    SessionStore store = load_session(file());
    add(store, "never");
    add(store, "quest");
    act(store, "quest", cl::SetConnectionState{ConnectionState::Connecting});
    const auto saves = log->events_of<events::Session>().size();
    // mark_streaming sets Streaming, records the address and a streaming order, and saves and
    // announces once.
    mark_streaming(store, "quest", ip(7));
    EXPECT_EQ(log->events_of<events::Session>().size(), saves + 1);
    EXPECT_EQ(in_file("quest"), "10.0.0.7");
    EXPECT_EQ(store.session.client_connections.at("quest").connection_state,
              session::ConnectionState::Streaming);
    EXPECT_TRUE(store.session.client_connections.at("quest").stream_sequence);
    mark_streaming(store, "quest", ip(8));
    EXPECT_EQ(in_file("quest"), "10.0.0.8") << "already Streaming, from another address";
    mark_streaming(store, "quest", ip(8));
    // A repeat with the same address and state is no change, so the count stays at two saves.
    EXPECT_EQ(log->events_of<events::Session>().size(), saves + 2) << "nothing changed";
    end_stream(store, "quest");
    // Another host takes a control connection under the name and fails its handshake.
    act(store, "quest", cl::SetConnectionState{ConnectionState::Connecting});
    act(store, "quest", cl::UpdateCurrentIp{ip(9)});
    act(store, "quest", cl::SetConnectionState{ConnectionState::Disconnected});
    // A failed handshake from another address leaves the saved streaming address as it was.
    EXPECT_EQ(in_file("quest"), "10.0.0.8");
    EXPECT_EQ(in_file("never"), Json());
    mark_streaming(store, "nobody", ip(7));
    // mark_streaming on an unknown host adds no entry.
    EXPECT_FALSE(store.session.client_connections.contains("nobody"));
  }
  SessionStore store = load_session(file());
  // After the restart the reset drops the current address but keeps stream_ip, in memory and in
  // the file.
  reset_client_connections(store);
  const auto& quest = store.session.client_connections.at("quest");
  EXPECT_FALSE(quest.current_ip);
  EXPECT_EQ(quest.stream_ip, session::IpAddress::parse("10.0.0.8"));
  EXPECT_EQ(in_file("quest"), "10.0.0.8");
  EXPECT_FALSE(store.session.client_connections.at("never").stream_ip);
}

// A file of today's form (no streaming order, any number of clients) loads as it is, and the
// first start brings it within the limit, keeping the named clients.
TEST_F(SessionStoreTest, AnOlderFileLoadsAndIsBoundedAtTheStart) {
  session::SessionConfig old = session::default_session();
  Json text = session::write(old);
  // Seventy unnamed entries without a streaming order, plus a named entry that was Streaming when
  // the file was written.
  for (int i = 0; i < 70; ++i) {
    text["client_connections"][name("n", i)] = {{"display_name", "Unknown"},
                                                {"current_ip", nullptr},
                                                {"manual_ips", Json::array()},
                                                {"trusted", true},
                                                {"connection_state", "Disconnected"}};
  }
  text["client_connections"]["quest"] = {{"display_name", "Quest"},
                                         {"current_ip", "10.0.0.2"},
                                         {"manual_ips", {"10.0.0.3"}},
                                         {"trusted", true},
                                         {"connection_state", "Streaming"}};
  fs::create_directories(file().parent_path());
  write_file(file(), text.dump(2));

  SessionStore store = load_session(file());
  // Load itself applies no limit; all 71 entries are read.
  EXPECT_EQ(store.session.client_connections.size(), 71u);
  EXPECT_TRUE(log->log_lines().empty());  // read as it is, not carried forward
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{"session.json"});

  // The reset at the start brings the list to the default max_entries and saves it.
  reset_client_connections(store);
  const auto kept = hosts_in_file(file());
  EXPECT_EQ(kept.size(), ClientListLimits{}.max_entries);
  // It was streaming when the last run ended: it streamed last.
  EXPECT_TRUE(kept.contains("quest"));
  EXPECT_EQ(store.session.client_connections.at("quest").manual_ips.size(), 1u);
}

// The copies name the same clients and addresses as the session: they get its mode, also when
// an older copy was more open.
TEST_F(SessionStoreTest, CopiesOfAnUnreadableSessionAreAsPrivateAsIt) {
  // "{" leads to a session_invalid.json copy and "{}" to session_old.json; each copy already
  // exists and can be read by group and others.
  const std::pair<const char*, const char*> cases[] = {{"{", "session_invalid.json"},
                                                       {"{}", "session_old.json"}};
  for (const auto& [content, copy] : cases) {
    fs::create_directories(file().parent_path());
    write_file(file(), content);
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    write_file(file().parent_path() / copy, "an older copy");
    fs::permissions(file().parent_path() / copy, fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read |
                                                     fs::perms::others_read);
    (void)load_session(file());
    // The older copy is replaced by the new content, not appended to.
    EXPECT_EQ(readFile(file().parent_path() / copy), content);
    // Masking with perms::all leaves only the permission bits, which must match the owner-only
    // session file.
    EXPECT_EQ(fs::status(file().parent_path() / copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << copy;
  }
}

// A process id that no process has any more.
pid_t ended_process() {
  // The child exits at once and is reaped by waitpid, so its pid names no process afterwards.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(SessionStoreTest, LoadingRemovesOnlyTheTemporariesOfEndedWriters) {
  fs::create_directories(file().parent_path());
  write_file(file(), kValid);
  const std::string ended = std::to_string(ended_process());
  // The parent process is alive while the test runs, so its temporaries count as a running
  // writer's.
  const std::string running = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  // Files named session.json.<pid>.<n>.tmp of the ended process are removed on load.
  for (int i = 0; i < 133; ++i) {
    write_file(file().parent_path() / ("session.json." + ended + "." + std::to_string(i) + ".tmp"),
               "{\"half\": ");
  }
  // Each kept name differs from that pattern in one way: another base name, no counter, a
  // non-numeric counter, a running writer, this process, an extra segment or an extra suffix.
  const std::vector<std::string> kept = {
      "other.json." + ended + ".0.tmp",       "session.json." + ended + ".tmp",
      "session.json." + ended + ".x.tmp",     "session.json." + running + ".0.tmp",
      "session.json." + self + ".4.tmp",      "session.json.bridge." + ended + ".tmp",
      "session.json." + ended + ".0.tmp.bak",
  };
  for (const auto& name : kept) write_file(file().parent_path() / name, "kept");

  (void)load_session(file());
  std::vector<std::string> want = kept;
  want.push_back("session.json");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files_in_folder(), want);
}

// ---- saving ---------------------------------------------------------------------------------

// The bridge polls session.json while the core saves it: every read must see a whole file.
TEST_F(SessionStoreTest, ReadersNeverSeeAPartialFile) {
  SessionStore store = load_session(file());
  store.session = session_with_client();
  // Two hundred extra entries make each save long enough for the reader thread to poll during it.
  for (int i = 0; i < 200; ++i) {
    store.session.client_connections.emplace("host" + std::to_string(i) + ".local",
                                             session::ClientConnectionConfig{});
  }
  ASSERT_TRUE(save_session_file(store.session, file()).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> partial{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string text = readFile(file());
      // Json::accept only checks that the text parses; any failure counts as a partial read.
      if (!Json::accept(text)) ++partial;
      ++reads;
    }
  });
  for (int i = 0; i < 100; ++i) {
    store.session.client_connections.at("quest.local").display_name = "Quest " + std::to_string(i);
    ASSERT_TRUE(save_session_file(store.session, file()).ok());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  // Only session.json remains: the saves leave no temporaries behind.
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{"session.json"});
  EXPECT_EQ(readFile(file()), stored_text(store.session));
}

TEST_F(SessionStoreTest, ASaveIntoAMissingFolderFailsWithItsReason) {
  Status s = save_session_file(session::default_session(), dir / "absent" / "session.json");
  ASSERT_FALSE(s.ok());
  // The error carries the system's reason text for the missing folder.
  EXPECT_NE(s.error->find("No such file or directory"), std::string::npos) << *s.error;
}

// The session file may be made private to its user; a save must not open it up again.
TEST_F(SessionStoreTest, ASaveKeepsTheFilesPermissions) {
  fs::create_directories(file().parent_path());
  ASSERT_TRUE(save_session_file(session::default_session(), file()).ok());
  // Owner-only permissions are set between the two saves; the second save must keep them and write
  // the new content.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(save_session_file(session_with_client(), file()).ok());
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(file()), stored_text(session_with_client()));
}

}  // namespace
}  // namespace quor::server_io
