/*
 * Receives client announcements on a non-blocking IPv4 UDP socket and, when an mDNS browse could
 * be started, from its event channel, and turns them into host names with the addresses they came
 * from. poll_discovery drains both sources in one call, sorts each datagram by its layout, and
 * warns about foreign or incompatible senders through log lines thinned by sender.
 * RecentAnnouncements remembers when each name and address pair was last heard, so that
 * announcements repeated at the regular interval can be told apart from one-off ones.
 * DiscoveryReader runs this loop on its own thread and keeps the results, capped per kind, until
 * take() hands them over and clears them.
 */
#include "quor/server_core/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/common/version.h"
#include "quor/common/wire.h"

namespace quor::server_core {

namespace {

constexpr std::string_view kLogTarget = "quor_server_core::sockets";
// Starts every current announcement, and both older layouts are recognised by finding it inside
// them.
constexpr std::uint8_t kMagic[4] = {'Q', 'U', 'O', 'R'};

// The reader's longest wait for a datagram; also how late an mDNS service may be seen.
constexpr int kReaderWaitMs = 100;
// After two failed polls in a row (a socket that fails fails again at once), before the next.
constexpr auto kReaderRetry = std::chrono::seconds(1);
// Announcements in a row past this tell nothing more.
constexpr std::uint16_t kMostInARow = 1000;

// Checks the level first, so nothing is passed to the logger when warnings are off.
void warn(std::string_view message) {
  if (common::level_enabled(common::LogLevel::Warn)) {
    common::log(common::LogLevel::Warn, kLogTarget, message);
  }
}

// What an announcement makes us say is the sender's doing: anyone on the network can send
// thousands a second, from ever new addresses. Thinned by sender, out of the crash log.
// `line` is our own text, line breaks included, with every part that came from outside made fit
// with `outside` already.
void warn_about(const common::IpAddress& sender, std::string line) {
  common::log_peer_line(common::PeerSource::Discovery, common::LogLevel::Warn, sender.to_string(),
                        std::move(line));
}

std::string outside(std::string_view text) {
  return common::peer_log_text(text);
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0;
}

// Recognises two older layouts by their leading bytes. The first is at least 16 bytes: the head in
// kOldAHead, four zero bytes, then the magic at offset 12. The second is at least 5 bytes: a 1,
// then the magic. Anything after those bytes is not checked.
bool is_old_layout(std::span<const std::uint8_t> d) {
  static constexpr std::uint8_t kOldAHead[8] = {0, 0, 0, 0, 4, 0, 0, 0};
  const bool old_a = d.size() >= 16 && std::memcmp(d.data(), kOldAHead, 8) == 0 &&
                     all_zero(d.subspan(8, 4)) && is_magic(d.subspan(12, 4));
  const bool old_b = d.size() >= 5 && d[0] == 1 && is_magic(d.subspan(1, 4));
  return old_a || old_b;
}

std::string errno_text(int e) {
  return std::strerror(e);
}

// Reads errno itself, so it must be called right after the failing call, before anything else can
// change errno.
sockets::SocketError failed_errno(std::string_view what) {
  return sockets::SocketError::failed(std::string(what) + ": " + errno_text(errno));
}

// Picks the advice from whether each side's protocol text contains -dev. For example, a -dev
// client with a server without it gets the nightly-server-or-stable-client line. The host name and
// the client's protocol come from the network and go through outside(); the server's own text does
// not.
void note_incompatible_mdns(const common::IpAddress& sender, const std::string& hostname,
                            const std::string& client) {
  const std::string server = common::protocol_id_text();
  const bool client_dev = is_dev_protocol(client), server_dev = is_dev_protocol(server);
  const char* advice = client_dev ? (server_dev ? "Please use matching nightly versions."
                                                : "Please use nightly server or stable client.")
                                  : (server_dev ? "Please use stable server or nightly client."
                                                : "Please use matching stable versions.");
  warn_about(sender, "Found incompatible client " + outside(hostname) + "! " + advice +
                         "\nProtocols: server=" + server + ", client=" + outside(client));
}

}  // namespace

// An IPv6 sender whose first 12 bytes match kMapped is stored as the IPv4 address in its last four
// bytes, so one device compares equal however the socket reported it. Any family other than
// AF_INET6 is read as IPv4.
common::IpAddress ip_address_from(const sockaddr_storage& address) {
  common::IpAddress out;
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(&a.sin6_addr, kMapped, 12) == 0) {
      std::memcpy(out.octets.data(), reinterpret_cast<const std::uint8_t*>(&a.sin6_addr) + 12, 4);
    } else {
      out.v6 = true;
      std::memcpy(out.octets.data(), &a.sin6_addr, 16);
    }
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(out.octets.data(), &a.sin_addr, 4);
  }
  return out;
}

// The packet starts zeroed, so every byte other than the magic, the ID and the name stays 0. The
// ID is written least significant byte first: 0x0102 puts 0x02 at kDiscoveryProtocolIdOffset and
// 0x01 right after it. A longer host name is cut at kDiscoveryHostnameSize bytes, and a shorter
// one is padded with zeros.
DiscoveryPacket encode_discovery_packet(std::uint64_t protocol_id, std::string_view hostname) {
  DiscoveryPacket p{};
  std::memcpy(p.data(), kMagic, 4);
  for (int i = 0; i < 8; ++i) {
    p[kDiscoveryProtocolIdOffset + i] = static_cast<std::uint8_t>(protocol_id >> (8 * i));
  }
  const auto n = std::min(hostname.size(), kDiscoveryHostnameSize);
  std::memcpy(p.data() + kDiscoveryHostnameOffset, hostname.data(), n);
  return p;
}

DatagramKind classify_discovery_datagram(std::span<const std::uint8_t> d, Announcement* out) {
  // Only a datagram of exactly kDiscoveryPacketSize bytes, with the magic and bytes 4 to 15 all
  // zero, counts as current; anything else is checked against the old layouts. out may be null
  // when only the kind is wanted.
  if (d.size() == kDiscoveryPacketSize && is_magic(d) && all_zero(d.subspan(4, 12))) {
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) {
      id |= std::uint64_t{d[kDiscoveryProtocolIdOffset + i]} << (8 * i);
    }
    std::string_view name(reinterpret_cast<const char*>(d.data() + kDiscoveryHostnameOffset),
                          kDiscoveryHostnameSize);
    // The whole field, padding included, is checked before the zeros are cut, so one bad byte
    // anywhere in it rejects the announcement.
    if (!common::valid_utf8(name)) return DatagramKind::CurrentBadHostname;
    const auto end = name.find_last_not_of('\0');
    // Only trailing zeros go. A field of all zeros gives an empty name, and zeros inside the name
    // are kept.
    name = end == std::string_view::npos ? std::string_view{} : name.substr(0, end + 1);
    if (out) *out = {id, std::string(name)};
    return DatagramKind::Current;
  }
  return is_old_layout(d) ? DatagramKind::OldClient : DatagramKind::Unrelated;
}

bool is_dev_protocol(std::string_view protocol) {
  return protocol.find("-dev") != std::string_view::npos;
}

// Without a browse, the event channel counts as closed from the start, so poll_discovery never
// reads it.
DiscoveryListener::DiscoveryListener(sockets::Fd socket, sockets::ChannelReceiver<MdnsEvent> events,
                                     std::unique_ptr<MdnsBrowse> browse)
    : socket_(std::move(socket)),
      events_(std::move(events)),
      events_closed_(browse == nullptr),
      browse_(std::move(browse)) {}

DiscoveryListener::~DiscoveryListener() = default;

std::uint16_t DiscoveryListener::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Returns 0 when the socket's address cannot be read. Otherwise it returns the bound port, which
  // is the one the system chose when the options asked for port 0.
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

sockets::Result<DiscoveryListener> open_discovery(DiscoveryOptions options) {
  // The socket is AF_INET and the bind copies only four octets, so an IPv6 address is refused here
  // rather than bound wrongly.
  if (options.bind_address.v6) {
    return sockets::SocketError::failed("The discovery socket takes an IPv4 address");
  }
  sockets::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed_errno("Could not create the discovery socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options.port);
  std::memcpy(&a.sin_addr, options.bind_address.octets.data(), 4);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return failed_errno("Could not bind UDP port " + std::to_string(options.port));
  }
  // Non-blocking, so that recvfrom in poll_discovery reports EAGAIN once the queue is empty
  // instead of waiting for more.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return failed_errno("Could not make the discovery socket non-blocking");
  }
  auto [sender, receiver] = sockets::make_channel<MdnsEvent>();
  auto browse = options.start_browse(std::move(sender));
  if (!browse) {
    // No mDNS (no system bus or no Avahi daemon) must not cost the datagram channel, which
    // finds headsets on its own.
    warn(browse.error().message + "; discovering clients by datagram only");
    return DiscoveryListener(std::move(fd), std::move(receiver), nullptr);
  }
  return DiscoveryListener(std::move(fd), std::move(receiver), std::move(*browse));
}

sockets::Result<std::multimap<std::string, common::IpAddress>> poll_discovery(
    DiscoveryListener& listener, std::size_t max_reads) {
  // A multimap, because one name can be announced from several addresses; each name and address
  // pair is kept once per call.
  std::multimap<std::string, common::IpAddress> found;
  auto add = [&](const std::string& hostname, const common::IpAddress& address) {
    // The wired client's reserved name is never taken from the network.
    if (hostname == kWiredClientHostname) {
      warn_about(address, "Ignoring a discovered client that calls itself " + outside(hostname));
      return;
    }
    const auto [first, last] = found.equal_range(hostname);
    if (std::none_of(first, last, [&](const auto& f) { return f.second == address; })) {
      found.emplace_hint(last, hostname, address);
    }
  };

  auto& buffer = listener.buffer_;
  // At most max_reads datagrams, then at most max_reads mDNS events, so a flood on one source
  // cannot keep the call going. An interrupted receive still uses up one read.
  for (std::size_t reads = 0; reads < max_reads; ++reads) {
    // Cleared each time, so a short datagram is never read with an earlier one's bytes.
    buffer.fill(0);
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(listener.socket_.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An empty queue ends the datagram loop normally; any other error ends the whole call with
      // it.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) break;
      return failed_errno("Discovery receive failed");
    }
    const auto sender = ip_address_from(from);
    Announcement announcement;
    switch (classify_discovery_datagram(std::span(buffer).first(static_cast<std::size_t>(n)),
                                        &announcement)) {
      case DatagramKind::Current:
        // A protocol ID that does not match is only warned about; the name is still added with its
        // sender.
        if (announcement.protocol_id != common::protocol_id()) {
          warn_about(sender, "Found incompatible client! Upgrade or downgrade\nExpected protocol ID " +
                                 std::to_string(common::protocol_id()) + ", Found " +
                                 std::to_string(announcement.protocol_id));
        }
        add(announcement.hostname, sender);
        break;
      case DatagramKind::CurrentBadHostname:
        warn_about(sender, "Found a client announcement whose host name is not UTF-8");
        break;
      case DatagramKind::OldClient:
        warn_about(sender, "Found old client. Please upgrade");
        break;
      case DatagramKind::Unrelated:
        warn_about(sender, "Found unrelated packet during discovery");
        break;
    }
  }

  for (std::size_t reads = 0; reads < max_reads && !listener.events_closed_; ++reads) {
    std::optional<MdnsEvent> event;
    // A zero wait, so only events already queued are taken.
    const auto status = listener.events_.recv_for(std::chrono::nanoseconds(0), event);
    if (status == sockets::ChannelStatus::Empty) break;
    if (status == sockets::ChannelStatus::Closed) {
      // Reported once; the datagram channel goes on alone.
      listener.events_closed_ = true;
      return sockets::SocketError::failed("The mDNS browse has ended");
    }
    if (event->kind != MdnsEvent::Kind::ServiceResolved) continue;
    // A device_id TXT entry, when present, is used as the host name in place of the mDNS one.
    const auto device_id = event->txt.find("device_id");
    const std::string hostname =
        device_id != event->txt.end() ? device_id->second : event->hostname;
    if (event->addresses.empty()) {
      // Nothing else tells who sent it.
      common::log_from_peer(common::PeerSource::Discovery, common::LogLevel::Warn, hostname,
                            "Skipping mDNS client " + hostname + ": it has no address");
      continue;
    }
    // Only the first resolved address is used, both for the client and as the sender that log
    // lines are thinned by.
    const auto& sender = event->addresses.front();
    const auto protocol = event->txt.find("protocol");
    if (protocol == event->txt.end()) {
      warn_about(sender, "Skipping mDNS client " + outside(hostname) + ": it names no protocol");
      continue;
    }
    // As with datagrams, a different protocol gives a warning but the client is still added.
    if (protocol->second != common::protocol_id_text()) {
      note_incompatible_mdns(sender, hostname, protocol->second);
    }
    add(hostname, sender);
  }
  return found;
}

// Each place has two entries, so the table holds 2 * kPlaces. The salt is four random_device draws
// appended as raw bytes, so which pairs share a place differs between runs.
RecentAnnouncements::RecentAnnouncements(Instant now) : entries_(2 * kPlaces), start_(now) {
  std::random_device random;
  for (int i = 0; i < 4; ++i) {
    const auto r = random();
    salt_.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
}

HeardClient RecentAnnouncements::heard(std::string hostname, const common::IpAddress& address,
                                       Instant now) {
  std::string text = salt_;
  text += hostname;
  text += '\0';
  text.append(reinterpret_cast<const char*>(address.octets.data()), address.octets.size());
  const std::uint64_t key = std::hash<std::string>{}(text) | 1;  // 0 marks an empty entry
  // Milliseconds since construction, kept as 32 bits. Differences taken as uint32 stay right
  // across a wrap, as long as the gap itself fits in 32 bits.
  const auto at_ms = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
  // The key's bits from 20 upward choose the place; its two entries are place[0] and place[1].
  Entry* const place = &entries_[2 * ((key >> 20) % kPlaces)];
  HeardClient out{std::move(hostname), address};
  Entry* entry = place[0].key == key ? &place[0] : place[1].key == key ? &place[1] : nullptr;
  if (!entry) {
    // The way heard from longest ago, an empty one first, takes it.
    const auto age = [&](const Entry& e) {
      // Unsigned subtraction keeps ages right across a wrap. An empty entry counts as the oldest,
      // and when both ages are equal place[0] is taken.
      return e.key == 0 ? std::uint32_t(-1) : std::uint32_t(at_ms - e.at_ms);
    };
    entry = age(place[0]) >= age(place[1]) ? &place[0] : &place[1];
    *entry = {key, at_ms, 1, 0};
    return out;
  }
  // Every hit counts as heard again, however soon it comes.
  out.repeated = true;
  const std::chrono::milliseconds since{std::uint32_t(at_ms - entry->at_ms)};
  // A repeat sooner than the interval minus the leeway changes nothing, not even the time, so the
  // gap is always measured from the last regular announcement. Say the interval is 1000 ms and the
  // leeway 100 ms: after 950 or 1050 ms, off is 50 and in_a_row grows; after 2000 ms, off is 1000
  // and the run restarts at 1; after 500 ms, nothing moves.
  if (since >= kAnnouncementInterval - kAnnouncementLeeway) {
    const auto off = since > kAnnouncementInterval ? since - kAnnouncementInterval
                                                   : kAnnouncementInterval - since;
    const bool next = off <= kAnnouncementLeeway;
    // Capped at kMostInARow, so the 16-bit count cannot wrap.
    entry->in_a_row = next ? std::min<std::uint16_t>(entry->in_a_row + 1, kMostInARow) : 1;
    entry->off_ms = next ? static_cast<std::uint16_t>(off.count()) : 0;
    entry->at_ms = at_ms;
  }
  out.in_a_row = entry->in_a_row;
  out.off_interval = std::chrono::milliseconds(entry->off_ms);
  return out;
}

DiscoveryReader::DiscoveryReader(DiscoveryListener listener)
    : listener_(std::move(listener)), recent_(std::chrono::steady_clock::now()) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

DiscoveryReader::~DiscoveryReader() {
  // Stops and joins before any member is destroyed, so run never touches one that is gone.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// Hands over every kept client and error and empties both stores. It also resets the per-kind
// counts, so the caps apply afresh to the next batch.
DiscoveryReader::Heard DiscoveryReader::take() {
  Heard out;
  std::lock_guard lock(mutex_);
  out.clients.reserve(heard_.size());
  for (auto& [key, heard] : heard_) out.clients.push_back(std::move(heard));
  heard_.clear();
  kept_ = {};
  out.errors.swap(errors_);
  return out;
}

void DiscoveryReader::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "quor-discovery");
  // Used only for a sleep that a stop request cuts short. The predicate never holds, so the wait
  // lasts the full kReaderRetry unless a stop is requested.
  std::mutex idle;
  std::condition_variable_any wake;
  bool failed = false;
  while (!stop.stop_requested()) {
    pollfd readable{listener_.socket_.get(), POLLIN, 0};
    (void)::poll(&readable, 1, kReaderWaitMs);
    auto found = poll_discovery(listener_);
    if (!found) {
      {
        std::lock_guard lock(mutex_);
        // At most kMaxErrors messages wait for take(); any more are dropped.
        if (errors_.size() < kMaxErrors) errors_.push_back(found.error().message);
      }
      // The mDNS browse ending fails one poll only; the next one reads datagrams again at once.
      if (failed) {
        std::unique_lock lock(idle);
        wake.wait_for(lock, stop, kReaderRetry, [] { return false; });
      }
      failed = true;
      continue;
    }
    failed = false;
    const auto now = std::chrono::steady_clock::now();
    std::vector<HeardClient> heard;
    for (auto& [hostname, address] : *found) heard.push_back(recent_.heard(hostname, address, now));
    // The cap for each kind of heard client, looked up by kind().
    static constexpr std::array kMost{kMaxHeardOnce, kMaxHeardAgain, kMaxHeardInARow};
    std::lock_guard lock(mutex_);
    for (auto& h : heard) {
      auto key = std::pair(h.hostname, h.address);
      if (const auto it = heard_.find(key); it != heard_.end()) {
        HeardClient& kept = it->second;
        // A pair kept already is merged and its count moves to its new kind, so it is never
        // dropped because that kind is at its cap. in_a_row and off_interval are taken together
        // from the longer run.
        --kept_[kind(kept)];
        kept.repeated = kept.repeated || h.repeated;
        if (h.in_a_row >= kept.in_a_row) {
          kept.in_a_row = h.in_a_row;
          kept.off_interval = h.off_interval;
        }
        ++kept_[kind(kept)];
        continue;
      }
      // A new pair whose kind is at its cap is dropped until take() empties the store.
      if (kept_[kind(h)] >= kMost[kind(h)]) continue;
      ++kept_[kind(h)];
      heard_.emplace(std::move(key), std::move(h));
    }
  }
}

// Fails only if the socket cannot be opened; a missing mDNS browse does not stop the reader.
sockets::Result<std::unique_ptr<DiscoveryReader>> start_discovery_reader(DiscoveryOptions options) {
  auto listener = open_discovery(std::move(options));
  if (!listener) return listener.error();
  return std::make_unique<DiscoveryReader>(std::move(*listener));
}

}  // namespace quor::server_core
