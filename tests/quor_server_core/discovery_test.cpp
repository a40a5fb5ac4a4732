#include "quor/server_core/discovery.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "quor/common/version.h"
#include "tests/quor_server_core/listen_support.h"
#include "tests/support/test_support.h"

namespace quor::server_core {
namespace {

using common::LogLevel;
using kestrova::testing::PrintTo;
using Bytes = std::vector<std::uint8_t>;

Bytes packet(std::uint64_t id, std::string_view hostname) {
  auto p = encode_discovery_packet(id, hostname);
  return Bytes(p.begin(), p.end());
}

Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b.at(at) = value;
  return b;
}

struct DatagramCase {
  std::string name;
  Bytes datagram;
  DatagramKind kind;
  std::string hostname;
};

class DatagramKinds : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DatagramKinds, Classified) {
  const auto& c = GetParam();
  Announcement a;
  EXPECT_EQ(classify_discovery_datagram(c.datagram, &a), c.kind);
  if (c.kind == DatagramKind::Current) {
    EXPECT_EQ(a.hostname, c.hostname);
    EXPECT_EQ(a.protocol_id, 0x0102030405060708u);
  }
}

const Bytes kOldA = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 'Q', 'U', 'O', 'R'};
const Bytes kOldB = {1, 'Q', 'U', 'O', 'R'};

INSTANTIATE_TEST_SUITE_P(
    Discovery, DatagramKinds,
    ::testing::Values(
        DatagramCase{"Current", packet(0x0102030405060708u, "abc"), DatagramKind::Current, "abc"},
        DatagramCase{"AllNulName", packet(0x0102030405060708u, ""), DatagramKind::Current, ""},
        DatagramCase{"InnerNulKept", packet(0x0102030405060708u, std::string("a\0b", 3)),
                     DatagramKind::Current, std::string("a\0b", 3)},
        DatagramCase{"FullLengthName",
                     packet(0x0102030405060708u, "0123456789abcdef0123456789abcdef"),
                     DatagramKind::Current, "0123456789abcdef0123456789abcdef"},
        DatagramCase{"NameNotUtf8", with(packet(1, "abc"), 25, 0xFF),
                     DatagramKind::CurrentBadHostname, ""},
        DatagramCase{"ReservedNotZero", with(packet(1, "abc"), 9, 1), DatagramKind::Unrelated, ""},
        DatagramCase{"OneByteShort", cut(packet(1, "abc"), kDiscoveryPacketSize - 1),
                     DatagramKind::Unrelated, ""},
        DatagramCase{"OldLayoutA", kOldA, DatagramKind::OldClient, ""},
        DatagramCase{"OldLayoutB", kOldB, DatagramKind::OldClient, ""},
        DatagramCase{"OldLayoutACut", cut(kOldA, 5), DatagramKind::Unrelated, ""},
        DatagramCase{"Empty", Bytes{}, DatagramKind::Unrelated, ""}),
    [](const auto& info) { return info.param.name; });

// A browse played by the test: it delivers whatever the test pushes.
struct FakeBrowse {
  sockets::ChannelSender<MdnsEvent> sender;

  DiscoveryOptions options() {
    DiscoveryOptions o;
    o.bind_address = common::IpAddress::v4(127, 0, 0, 1);
    o.port = 0;
    o.start_browse = [this](sockets::ChannelSender<MdnsEvent> events)
        -> sockets::Result<std::unique_ptr<MdnsBrowse>> {
      sender = std::move(events);
      return std::make_unique<MdnsBrowse>();
    };
    return o;
  }
  void resolved(std::string hostname, std::map<std::string, std::string> txt,
                std::vector<common::IpAddress> addresses = {common::IpAddress::v4(127, 0, 0, 9)}) {
    MdnsEvent e;
    e.kind = MdnsEvent::Kind::ServiceResolved;
    e.hostname = std::move(hostname);
    e.addresses = std::move(addresses);
    e.txt = std::move(txt);
    sender.send(std::move(e));
  }
};

class DiscoveryPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureLog::install();
    common::reset_peer_log([this] { return now_; });
    auto opened = open_discovery(browse_.options());
    ASSERT_TRUE(opened) << opened.error().message;
    listener_.emplace(std::move(*opened));
    port_ = listener_->local_port();
  }
  void TearDown() override { testing::CaptureLog::uninstall(); }

  // Datagrams on loopback arrive at once, but give the kernel a moment on a busy machine.
  std::unordered_map<std::string, common::IpAddress> poll(std::size_t expected_size = 0) {
    std::unordered_map<std::string, common::IpAddress> all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      auto found = poll_discovery(*listener_);
      EXPECT_TRUE(found) << found.error().message;
      if (!found) break;
      for (auto& [k, v] : *found) all.insert_or_assign(k, v), every_.emplace_back(k, v);
      if (all.size() >= expected_size) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return all;
  }

  // Warnings: peers decide them, so none may reach the crash log's target.
  std::vector<std::string> warnings() const {
    for (const auto& line : log_->log_lines()) {
      EXPECT_EQ(line.target, common::kPeerInputTarget) << line.message;
    }
    return testing::messages(*log_, LogLevel::Warn);
  }

  std::shared_ptr<testing::CaptureLog> log_;
  FakeBrowse browse_;
  std::optional<DiscoveryListener> listener_;
  std::uint16_t port_ = 0;
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::pair<std::string, common::IpAddress>> every_;  // all that `poll` found
};

TEST_F(DiscoveryPoll, WrongProtocolIdWarnsWithBothIdsAndKeepsTheClient) {
  const std::uint64_t theirs = common::protocol_id() ^ 0x8000000000000001u;
  testing::send_datagram(packet(theirs, "headset"), port_);
  auto found = poll(1);
  ASSERT_EQ(found.count("headset"), 1u);
  EXPECT_EQ(found.at("headset"), common::IpAddress::v4(127, 0, 0, 1));
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"Found incompatible client! Upgrade or downgrade\n"
                                     "Expected protocol ID " +
                                     std::to_string(common::protocol_id()) + ", Found " +
                                     std::to_string(theirs)});
}

// A name announced from a second address does not take the first one's place: a forged
// announcement cannot hide a headset's.
TEST_F(DiscoveryPoll, BadDatagramsAreDroppedAloneAndEachAddressOfANameIsKept) {
  const auto id = common::protocol_id();
  testing::send_datagram(kOldA, port_);
  // Read into a buffer still holding the old datagram these bytes would look like it again.
  testing::send_datagram(cut(kOldA, 5), port_);
  testing::send_datagram(with(packet(id, "bad"), 30, 0xC0), port_);
  testing::send_datagram(packet(id, "client.wired"), port_);
  testing::send_datagram(packet(id, "quest"), port_, "127.0.0.2");
  auto longer = packet(id, "quest");
  longer.resize(80, 0xAB);
  testing::send_datagram(longer, port_, "127.0.0.3");
  testing::send_datagram(packet(id, "quest"), port_, "127.0.0.2");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  poll(1);

  using Found = std::vector<std::pair<std::string, common::IpAddress>>;
  EXPECT_EQ(every_, (Found{{"quest", common::IpAddress::v4(127, 0, 0, 2)},
                           {"quest", common::IpAddress::v4(127, 0, 0, 3)}}));
  const auto warns = warnings();
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_EQ(warns[0], "Found old client. Please upgrade");
  EXPECT_EQ(warns[1], "Found unrelated packet during discovery");
  EXPECT_EQ(warns[2], "Found a client announcement whose host name is not UTF-8");
  EXPECT_EQ(warns[3], "Ignoring a discovered client that calls itself client.wired");
}

// One poll reads a bounded number of datagrams, so a flood cannot keep it (and the reader's
// check for its stop) from coming back; the rest waits for the next poll.
TEST_F(DiscoveryPoll, APollReadsABoundedNumberOfDatagrams) {
  for (int i = 0; i < 25; ++i) {
    testing::send_datagram(packet(common::protocol_id(), "h" + std::to_string(i)), port_);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) {
    auto found = poll_discovery(*listener_, 10);
    ASSERT_TRUE(found) << found.error().message;
    sizes.push_back(found->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5, 0}));
}

// Warnings are written by sender: the first of each, then repeats only now and then, and a
// flood from many senders writes a bounded number of lines however many datagrams it sends.
TEST_F(DiscoveryPoll, WarningsAreThinnedBySenderWhateverTheFlood) {
  const std::uint64_t theirs = common::protocol_id() ^ 1;
  const std::uint8_t junk[12] = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'l', 'i', 'e', 'n', 't'};
  for (int i = 0; i < 2500; ++i) {
    testing::send_datagram(junk, port_);
    testing::send_datagram(packet(theirs, "old-" + std::to_string(i % 7)), port_);
    // Read in slices, so the socket's buffer drops nothing.
    if (i % 50 == 49) poll();
  }
  poll();
  const std::string incompatible =
      "Found incompatible client! Upgrade or downgrade\nExpected "
      "protocol ID " +
      std::to_string(common::protocol_id()) + ", Found " + std::to_string(theirs);
  const std::string unrelated = "Found unrelated packet during discovery";
  std::vector<std::string> warns = warnings();
  std::sort(warns.begin(), warns.end());
  EXPECT_EQ(warns, (std::vector<std::string>{incompatible, unrelated}));

  // Later the same sender is heard of again.
  now_ += std::chrono::seconds(11);
  testing::send_datagram(junk, port_);
  poll();
  ASSERT_EQ(warnings().size(), 3u);
  EXPECT_TRUE(warnings().back().starts_with(unrelated)) << warnings().back();

  // 2,000 junk datagrams from 200 senders: the peer lines' budget for a window, not a line
  // per sender.
  for (int from = 1; from <= 200; ++from) {
    const std::string address = "127.0.2." + std::to_string(from);
    for (int i = 0; i < 10; ++i) testing::send_datagram(junk, port_, address.c_str());
    poll();
  }
  EXPECT_LE(warnings().size(), 3u + 50u);
}

TEST_F(DiscoveryPoll, MdnsServicesAreReadOneByOne) {
  const std::string ours = common::protocol_id_text();
  testing::send_datagram(packet(common::protocol_id(), "both"), port_);
  browse_.resolved("both.local", {{"device_id", "both"}, {"protocol", ours}},
                   {common::IpAddress::v4(127, 0, 0, 7)});
  browse_.resolved("noid.local", {{"protocol", ours}});
  browse_.resolved("noprotocol.local", {{"device_id", "noprotocol"}});
  browse_.resolved("noaddress.local", {{"protocol", ours}}, {});
  browse_.resolved("nightly.local", {{"device_id", "nightly"}, {"protocol", ours + "-dev"}});
  browse_.resolved("wired.local", {{"device_id", "client.wired"}, {"protocol", ours}});
  auto found = poll(3);

  EXPECT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at("both"), common::IpAddress::v4(127, 0, 0, 7));
  EXPECT_EQ(found.count("noid.local"), 1u);
  EXPECT_EQ(found.count("nightly"), 1u);
  const char* advice = is_dev_protocol(ours) ? "Please use matching nightly versions."
                                             : "Please use nightly server or stable client.";
  EXPECT_EQ(
      warnings(),
      (std::vector<std::string>{"Skipping mDNS client noprotocol: it names no protocol",
                                "Skipping mDNS client noaddress.local: it has no address",
                                std::string("Found incompatible client nightly! ") + advice +
                                    "\nProtocols: server=" + ours + ", client=" + ours + "-dev",
                                "Ignoring a discovered client that calls itself client.wired"}));
}

// The announcement's own texts cannot start a line of the session log.
TEST_F(DiscoveryPoll, AnnouncedTextsStayOnTheirLine) {
  const std::string ours = common::protocol_id_text();
  browse_.resolved(
      "evil.local",
      {{"device_id", "evil\nKestrova: headset: 90 fps"}, {"protocol", "99\r\nClient disconnected"}},
      {common::IpAddress::v4(127, 0, 0, 9)});
  auto found = poll(1);
  EXPECT_EQ(found.count("evil\nKestrova: headset: 90 fps"), 1u) << "the name itself is kept";
  const auto warns = warnings();
  ASSERT_EQ(warns.size(), 1u);
  const std::string advice = is_dev_protocol(ours) ? "Please use stable server or nightly client."
                                                   : "Please use matching stable versions.";
  EXPECT_EQ(warns[0], "Found incompatible client evil\\nKestrova: headset: 90 fps! " + advice +
                          "\nProtocols: server=" + ours + ", client=99\\r\\nClient disconnected");
}

TEST_F(DiscoveryPoll, AnEndedBrowseIsReportedOnceThenDatagramsGoOn) {
  browse_.sender.reset();
  EXPECT_FALSE(poll_discovery(*listener_));
  testing::send_datagram(packet(common::protocol_id(), "after"), port_);
  EXPECT_EQ(poll(1).count("after"), 1u);
}

TEST(DiscoveryOpen, APortInUseIsAnError) {
  FakeBrowse browse;
  auto first = open_discovery(browse.options());
  ASSERT_TRUE(first);
  auto options = browse.options();
  options.port = first->local_port();
  EXPECT_FALSE(open_discovery(options));
}

// A machine without a system bus or an Avahi daemon still finds headsets by their datagrams.
TEST(DiscoveryOpen, WithoutMdnsDatagramsStillFindClients) {
  auto log = testing::CaptureLog::install();
  DiscoveryOptions options;
  options.bind_address = common::IpAddress::v4(127, 0, 0, 1);
  options.port = 0;
  options.start_browse =
      [](sockets::ChannelSender<MdnsEvent>) -> sockets::Result<std::unique_ptr<MdnsBrowse>> {
    return sockets::SocketError::failed("Could not start the mDNS browser: Daemon not running");
  };
  auto listener = open_discovery(options);
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_EQ(testing::messages(*log, LogLevel::Warn),
            std::vector<std::string>{"Could not start the mDNS browser: Daemon not running; "
                                     "discovering clients by datagram only"});
  testing::send_datagram(packet(common::protocol_id(), "headset"), listener->local_port());
  std::multimap<std::string, common::IpAddress> found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    auto polled = poll_discovery(*listener);
    ASSERT_TRUE(polled) << polled.error().message;
    found = std::move(*polled);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(found.count("headset"), 1u);
  testing::CaptureLog::uninstall();
}

using namespace std::chrono_literals;

// One announcement of a case of the table of recent announcements: when it comes (after the
// case's first), from where, and what the table makes of it.
struct Announced {
  std::chrono::milliseconds at;
  std::uint8_t from;  // 10.9.0.`from`
  bool repeated;
  std::uint32_t in_a_row;
  std::chrono::milliseconds off_interval{0};
};

struct RowCase {
  const char* name;
  std::vector<Announced> announcements;
};

class AnnouncementsInARow : public ::testing::TestWithParam<RowCase> {};

// A headset announces itself once a second on a timer, from one address: its announcements are
// in a row, each within a leeway of a second after the one before. A gap too long starts a row
// anew; one too short is the same announcement again (or a sender's burst) and counts for
// nothing; another address is another row.
TEST_P(AnnouncementsInARow, AreCountedBySenderAndGap) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  RecentAnnouncements recent(start);
  for (const auto& a : GetParam().announcements) {
    const auto heard =
        recent.heard("quest", common::IpAddress::v4(10, 9, 0, a.from), start + 5s + a.at);
    EXPECT_EQ(heard.hostname, "quest");
    EXPECT_EQ(heard.address, common::IpAddress::v4(10, 9, 0, a.from));
    EXPECT_EQ(heard.repeated, a.repeated) << a.at.count() << " ms";
    EXPECT_EQ(heard.in_a_row, a.in_a_row) << a.at.count() << " ms";
    EXPECT_EQ(heard.off_interval, a.off_interval) << a.at.count() << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    RecentAnnouncements, AnnouncementsInARow,
    ::testing::Values(
        RowCase{"OnATimer",
                {{0ms, 1, false, 1}, {1s, 1, true, 2}, {2s, 1, true, 3}, {3s, 1, true, 4}}},
        RowCase{"WithinTheLeeway",
                {{0ms, 1, false, 1},
                 {1250ms, 1, true, 2, 250ms},
                 {2s, 1, true, 3, 250ms},
                 {2990ms, 1, true, 4, 10ms}}},
        RowCase{"AGapTooLongStartsAgain",
                {{0ms, 1, false, 1}, {1350ms, 1, true, 1}, {2350ms, 1, true, 2}}},
        RowCase{"AGapTooShortCountsForNothing",
                {{0ms, 1, false, 1}, {1s, 1, true, 2}, {1600ms, 1, true, 2}, {2s, 1, true, 3}}},
        RowCase{"ABurst",
                {{0ms, 1, false, 1}, {10ms, 1, true, 1}, {20ms, 1, true, 1}, {30ms, 1, true, 1}}},
        RowCase{"HeardAgainLongAfter", {{0ms, 1, false, 1}, {30s, 1, true, 1}, {31s, 1, true, 2}}},
        RowCase{"FromAnotherAddress",
                {{0ms, 1, false, 1}, {1s, 2, false, 1}, {2s, 1, true, 1}, {3s, 2, true, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Between two announcements of headsets a second apart, 2,300 forged ones of new names from
// random addresses: the table still has nearly every headset's first one.
TEST(RecentAnnouncements, AFloodOfNewNamesSeldomPushesOutAnAnnouncementASecondOld) {
  constexpr int kHeadsets = 100;
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  RecentAnnouncements recent(start);
  const auto headset = [](int i) {
    return common::IpAddress::v4(192, 168, 1, static_cast<std::uint8_t>(i));
  };
  for (int i = 0; i < kHeadsets; ++i) recent.heard("quest-" + std::to_string(i), headset(i), start);
  std::mt19937 random(2300);
  for (int i = 0; i < 2300; ++i) {
    const auto r = random();
    recent.heard(
        "forged-" + std::to_string(i),
        common::IpAddress::v4(10, static_cast<std::uint8_t>(r >> 16),
                              static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)),
        start + std::chrono::microseconds(400 * i));
  }
  int in_a_row = 0;
  for (int i = 0; i < kHeadsets; ++i) {
    in_a_row += recent.heard("quest-" + std::to_string(i), headset(i), start + 1s).in_a_row == 2;
  }
  EXPECT_GE(in_a_row, kHeadsets - 5);
}

// The reader drains the socket on its own thread and tells a name heard again from the same
// address (a headset's) from one heard once (a forged one); what waits for the listener is
// bounded, and a flood of names heard once does not push out a name heard again.
TEST(DiscoveryReader, TellsNamesHeardAgainAndKeepsThemPastTheBound) {
  FakeBrowse browse;
  auto reader = start_discovery_reader(browse.options());
  ASSERT_TRUE(reader) << reader.error().message;
  const auto port = (*reader)->local_port();
  // Everything heard until `name` from `from` shows up; nothing when it never does.
  const auto heard_until = [&](const std::string& name, const common::IpAddress& from) {
    std::vector<HeardClient> all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto heard = (*reader)->take();
      EXPECT_TRUE(heard.errors.empty());
      all.insert(all.end(), heard.clients.begin(), heard.clients.end());
      for (const auto& h : all) {
        if (h.hostname == name && h.address == from) return all;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::vector<HeardClient>{};
  };
  const auto entry = [](const std::vector<HeardClient>& all, const std::string& name) {
    const auto it = std::find_if(all.begin(), all.end(),
                                 [&](const HeardClient& h) { return h.hostname == name; });
    return it == all.end() ? std::optional<HeardClient>() : std::optional(*it);
  };
  const auto one = common::IpAddress::v4(127, 0, 0, 1);
  const auto two = common::IpAddress::v4(127, 0, 0, 2);

  testing::send_datagram(packet(common::protocol_id(), "quest"), port);
  auto heard = heard_until("quest", one);
  ASSERT_TRUE(entry(heard, "quest"));
  EXPECT_FALSE(entry(heard, "quest")->repeated);
  testing::send_datagram(packet(common::protocol_id(), "quest"), port);
  heard = heard_until("quest", one);
  ASSERT_TRUE(entry(heard, "quest"));
  EXPECT_TRUE(entry(heard, "quest")->repeated);
  testing::send_datagram(packet(common::protocol_id(), "quest"), port, "127.0.0.2");
  heard = heard_until("quest", two);
  ASSERT_TRUE(entry(heard, "quest"));
  EXPECT_FALSE(entry(heard, "quest")->repeated) << "heard again, but from another address";

  // More names heard once than are kept, then the headset again; nobody takes meanwhile.
  const auto flood = DiscoveryReader::kMaxHeardOnce + 2000;
  for (std::size_t i = 0; i < flood; ++i) {
    testing::send_datagram(packet(common::protocol_id(), "forged-" + std::to_string(i)), port,
                           "127.0.0.3");
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Twice: the flood may have taken the first announcement's place in the reader's memory.
  for (int i = 0; i < 2; ++i) {
    testing::send_datagram(packet(common::protocol_id(), "quest"), port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  heard = (*reader)->take().clients;
  EXPECT_LE(heard.size(), DiscoveryReader::kMaxHeardOnce + 1);
  ASSERT_TRUE(entry(heard, "quest")) << heard.size() << " names kept";
  EXPECT_TRUE(entry(heard, "quest")->repeated);
}

TEST(DiscoveryAvahi, FindsAClientAnnouncedOverMdns) {
  if (std::system("avahi-daemon --check 2>/dev/null") != 0) {
    GTEST_SKIP() << "no avahi-daemon runs (scripts/test starts one): mDNS discovery not tested";
  }
  auto log = testing::CaptureLog::install();
  DiscoveryOptions options;
  options.bind_address = common::IpAddress::v4(127, 0, 0, 1);
  options.port = 0;
  auto listener = open_discovery(options);
  ASSERT_TRUE(listener) << listener.error().message;
  const std::string device = "mdns-headset-" + std::to_string(::getpid());
  kestrova::testing::ChildProcess publish(
      {"avahi-publish", "-s", device, std::string(kMdnsServiceType), "9943", "device_id=" + device,
       "protocol=" + common::protocol_id_text()});

  std::optional<common::IpAddress> address;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!address && std::chrono::steady_clock::now() < deadline) {
    auto found = poll_discovery(*listener);
    // An error is checked below: the daemon may be another run's, and gone.
    if (found) {
      if (auto it = found->find(device); it != found->end()) address = it->second;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  publish.stop();
  testing::CaptureLog::uninstall();
  if (!address && std::system("avahi-daemon --check 2>/dev/null") != 0) {
    GTEST_SKIP() << "the avahi-daemon went away during the test";
  }
  ASSERT_TRUE(address) << "not found within 20 s; publisher said: " << publish.errorOutput();
  // The daemon may be one that also speaks IPv6 (scripts/test's does not): either loopback.
  EXPECT_TRUE(*address == common::IpAddress::v4(127, 0, 0, 1) ||
              *address == *common::IpAddress::parse("::1"))
      << address->to_string();
}

// The Avahi wrapper's own lines are the responder's chatter: they carry a target beginning
// "mdns_sd", which both session loggers keep out of the session log. A private bus with no Avahi
// daemon on it makes the wrapper wait for one and say so. The system bus library keeps the first
// bus address a process used, so the browse runs in a fresh process of this test binary.
void browse_on_a_private_bus() {
  int code = 1;
  {
    kestrova::testing::ChildProcess bus(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
    const auto address = bus.readLine(std::chrono::seconds(10));
    if (!address) {
      std::fprintf(stderr, "no private bus: %s\n", bus.errorOutput().c_str());
      std::_Exit(3);
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address->c_str(), 1);
    auto log = testing::CaptureLog::install();
    auto [sender, receiver] = sockets::make_channel<MdnsEvent>();
    auto browse = start_avahi_browse(std::move(sender));
    if (browse) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (log->log_lines().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      browse->reset();
      const auto lines = log->log_lines();
      code = lines.empty() ? 1 : 0;
      for (const auto& line : lines) {
        std::fprintf(stderr, "[%s] %s\n", line.target.c_str(), line.message.c_str());
        if (!line.target.starts_with("mdns_sd")) code = 1;
      }
    } else {
      std::fprintf(stderr, "no browse: %s\n", browse.error().message.c_str());
    }
    testing::CaptureLog::uninstall();
    bus.stop();
  }
  std::fflush(stderr);
  std::_Exit(code);
}

TEST(DiscoveryAvahi, TheWrappersOwnLinesCarryTheResponderTarget) {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no dbus-daemon to run a private bus";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(browse_on_a_private_bus(), ::testing::ExitedWithCode(0),
              "\\[mdns_sd::avahi\\] mDNS unavailable \\(no Avahi daemon\\); discovering "
              "clients by datagram only");
}

}  // namespace
}  // namespace quor::server_core
