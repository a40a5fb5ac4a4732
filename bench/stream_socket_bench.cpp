// Throughput of the stream socket on loopback against a plain send loop of the same shards,
// measured in the same run. Usage: stream_socket_bench [megabytes=1024] [packet_size=1400]
// Every wait is bounded: a receiver that hears nothing for kQuiet after the sender finished
// stops, and the bench says what did not arrive.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "quor/sockets/sockets.h"

namespace {

using namespace quor::sockets;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPacketBytes = 64 * 1024;
constexpr auto kTimeout = 200ms;
// Silence after the sender finished that ends a receiver: whatever has not come by then was
// lost (UDP) or discarded on the receiving side.
constexpr auto kQuiet = 2s;

struct Run {
  double seconds = 0;
  std::uint64_t delivered_bytes = 0;
  std::uint64_t delivered_packets = 0;
  std::optional<std::uint32_t> last_index;  // stream socket only: the newest packet received
};

// Whether a receiver should give up: the sender is done and nothing came for kQuiet.
bool gave_up(const std::atomic<bool>& sent, Clock::time_point last_arrival) {
  return sent && Clock::now() - last_arrival > kQuiet;
}

double gbits(std::uint64_t bytes, double seconds) {
  return bytes * 8.0 / seconds / 1e9;
}

std::uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// The shards of one packet exactly as the stream socket cuts them.
std::vector<std::vector<std::uint8_t>> cut(const std::vector<std::uint8_t>& payload,
                                           std::size_t packet_size) {
  const std::size_t per_shard = packet_size - kShardHeaderSize;
  const auto count = static_cast<std::uint32_t>(shard_count_for(payload.size(), packet_size));
  std::vector<std::vector<std::uint8_t>> shards;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t from = i * per_shard;
    const std::size_t n = std::min(per_shard, payload.size() - from);
    std::vector<std::uint8_t> s(kShardHeaderSize + n);
    ShardHeader{static_cast<std::uint32_t>(s.size()), kVideoStream, 0, count, i}.write(
        std::span(s).first<kShardHeaderSize>());
    std::copy_n(payload.begin() + from, n, s.begin() + kShardHeaderSize);
    shards.push_back(std::move(s));
  }
  return shards;
}

// Two connected halves pairs on loopback.
struct Link {
  Halves a, b;
};

Link udp_link() {
  auto big = SocketBufferSize::maximum();
  auto x = udp_bind(0, std::nullopt, big, big);
  auto y = udp_bind(0, std::nullopt, big, big);
  if (!x || !y) std::abort();
  auto a = udp_connect(*x, IpAddress::loopback(), port_of(y->get()), kTimeout);
  auto b = udp_connect(*y, IpAddress::loopback(), port_of(x->get()), kTimeout);
  if (!a || !b) std::abort();
  return {std::move(*a), std::move(*b)};
}

Link tcp_link() {
  auto listener = tcp_listen(IpAddress::loopback(), 0);
  if (!listener) std::abort();
  auto ip = IpAddress::loopback();
  auto a = tcp_connect(std::span(&ip, 1), listener->port(), kTimeout,
                       SocketBufferSize::default_size(), SocketBufferSize::default_size());
  if (!a) std::abort();
  auto b = tcp_accept(*listener, std::span(&ip, 1), kTimeout);
  if (!b) std::abort();
  return {std::move(*a), std::move(*b)};
}

// Plain loop: one send per shard on the bare descriptor, a reader draining the other end.
Run plain(bool tcp, std::size_t packets, const std::vector<std::vector<std::uint8_t>>& shards) {
  Link link = tcp ? tcp_link() : udp_link();
  const int out = link.a.send->fd();
  const int in = link.b.recv->fd();
  std::uint64_t wire_bytes = 0;
  for (const auto& s : shards) wire_bytes += s.size();
  const std::uint64_t expected = wire_bytes * packets;
  std::atomic<bool> sent{false};
  std::atomic<std::uint64_t> received{0};
  std::jthread reader([&] {
    std::vector<std::uint8_t> buffer(70000);
    auto last_arrival = Clock::now();
    while (received < expected && !gave_up(sent, last_arrival)) {
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kTimeout / 1ms)) <= 0) continue;
      ssize_t n = ::recv(in, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        received += static_cast<std::uint64_t>(n);
        last_arrival = Clock::now();
      } else if (n == 0) {
        break;  // TCP: the other end closed
      }
    }
  });
  const auto start = Clock::now();
  for (std::size_t p = 0; p < packets; ++p) {
    for (const auto& s : shards) {
      std::size_t done = 0;
      while (done < s.size()) {
        ssize_t n = ::send(out, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0) std::abort();
        done += tcp ? static_cast<std::size_t>(n) : s.size();
      }
    }
  }
  sent = true;
  if (tcp) reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!tcp) reader.join();
  return {seconds, received * kPacketBytes / wire_bytes, received / wire_bytes, std::nullopt};
}

// The stream socket: a sender, the receive loop and a subscriber, as the core runs them.
Run stream(bool tcp, std::size_t packets, const std::vector<std::uint8_t>& payload,
           std::size_t packet_size) {
  Link link = tcp ? tcp_link() : udp_link();
  // The receive loop must come back now and then to see that the run is over.
  const timeval wake{0, static_cast<suseconds_t>(kTimeout / 1us)};
  ::setsockopt(link.b.recv->fd(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  StreamSocket sending(std::move(link.a), static_cast<std::int32_t>(packet_size));
  StreamSocket receiving(std::move(link.b), static_cast<std::int32_t>(packet_size));
  auto rx = stream_subscribe(receiving, kVideoStream, 10);
  std::atomic<bool> stop{false}, sent{false};
  std::atomic<std::uint64_t> delivered{0}, delivered_packets{0};
  std::atomic<std::int64_t> last_index{-1};
  std::jthread receive_loop([&] {
    while (!stop) {
      auto s = stream_recv_shard(receiving);
      if (!s.ok() && !s.error().is_try_again()) return;
    }
  });
  Clock::time_point done_at{};
  std::jthread subscriber([&] {
    auto last_arrival = Clock::now();
    while (!stop && !gave_up(sent, last_arrival)) {
      auto packet = stream_receive(rx, kTimeout);
      if (!packet.ok()) continue;
      last_arrival = Clock::now();
      delivered += packet->payload().size();
      ++delivered_packets;
      last_index = packet->packet_index();
      if (packet->packet_index() + 1 == packets) break;
    }
    done_at = Clock::now();
  });

  StreamSender sender(sending, kVideoStream);
  const auto start = Clock::now();
  for (std::size_t p = 0; p < packets; ++p) {
    auto buffer = stream_buffer_for_header(sender, {});
    auto dst = stream_get_buffer(buffer, 0, payload.size());
    // Written once: later packets reuse the pooled vector, and the plain loop copies nothing.
    if (p == 0) std::copy(payload.begin(), payload.end(), dst.begin());
    if (!stream_send_packet(sender, std::move(buffer)).ok()) std::abort();
  }
  const auto sent_at = Clock::now();
  sent = true;
  subscriber.join();
  stop = true;
  // TCP delivers everything, so its time runs until the last packet arrived; UDP's is the
  // sender's, as in the plain loop.
  const double seconds = std::chrono::duration<double>((tcp ? done_at : sent_at) - start).count();
  Run run{seconds, delivered, delivered_packets, std::nullopt};
  if (last_index >= 0) run.last_index = static_cast<std::uint32_t>(last_index.load());
  return run;
}

// One line when something did not arrive, so a short figure is never read as a fast one.
void report_missing(const char* what, const Run& run, std::size_t packets) {
  if (run.delivered_packets >= packets) return;
  std::printf("  %s: did not receive %llu of %zu packets", what,
              static_cast<unsigned long long>(packets - run.delivered_packets), packets);
  if (run.last_index) std::printf(" (the newest received was index %u)", *run.last_index);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t packet_size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1400;
  if (packet_size < static_cast<std::size_t>(kMinPacketSize) ||
      packet_size > static_cast<std::size_t>(kMaxPacketSize)) {
    std::fprintf(stderr, "packet_size must be between %d and %d\n", kMinPacketSize, kMaxPacketSize);
    return 2;
  }
  const std::size_t packets = megabytes * 1024 * 1024 / kPacketBytes;
  std::vector<std::uint8_t> payload(kPacketBytes);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  const auto shards = cut(payload, packet_size);
  const std::uint64_t bytes = packets * kPacketBytes;

  std::printf(
      "stream socket: %zu packets of %zu bytes (%llu MB), packet_size %zu, %zu shards each\n",
      packets, kPacketBytes, static_cast<unsigned long long>(megabytes), packet_size,
      shards.size());
  for (bool tcp : {false, true}) {
    const Run base = plain(tcp, packets, shards);
    const Run ours = stream(tcp, packets, payload, packet_size);
    const double base_rate = gbits(bytes, base.seconds);
    const double our_rate = gbits(bytes, ours.seconds);
    std::printf(
        "%s  plain send loop %6.2f Gbit/s (%5.1f%% delivered)  stream socket %6.2f Gbit/s "
        "(%5.1f%% delivered)  ratio %.2f\n",
        tcp ? "TCP" : "UDP", base_rate, 100.0 * base.delivered_bytes / bytes, our_rate,
        100.0 * ours.delivered_bytes / bytes, our_rate / base_rate);
    report_missing("plain send loop", base, packets);
    report_missing("stream socket", ours, packets);
  }
  return 0;
}
