#pragma once

// The Quor socket layer: TCP/UDP transports split into a sending and a receiving half, the
// stream socket that carries sharded packets of several streams over one transport, and the
// control connection's length-prefixed frames. Frame bodies are plain bytes here; the protocol
// records inside them are encoded and decoded by their own module.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "quor/common/result.h"
#include "quor/sockets/channel.h"

namespace quor::sockets {

// ---------------------------------------------------------------------------------------------
// Errors and results

struct SocketError {
  enum class Kind { TryAgain, Failed };
  Kind kind = Kind::Failed;
  std::string message;

  static SocketError try_again() { return {Kind::TryAgain, "Try again"}; }
  static SocketError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool is_try_again() const { return kind == Kind::TryAgain; }
};

// Time-out and would-block (what an expired SO_RCVTIMEO gives) are `TryAgain`; every other
// operating-system error is `Failed`.
SocketError classify_io_error(int errno_value);

template <class T>
using Result = common::Result<T, SocketError>;
using Status = Result<void>;

// ---------------------------------------------------------------------------------------------
// Log records of this layer. Until the core's logging facade is installed the records go
// nowhere; the facade (or a test) installs a sink and the most detailed level it wants.

enum class LogLevel { Error, Warn, Info, Debug };
using LogSink =
    std::function<void(LogLevel level, std::string_view target, std::string_view message)>;
void set_log_sink(LogSink sink, LogLevel max_level);

// ---------------------------------------------------------------------------------------------
// Addresses and settings

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses compare equal to their IPv4 form.
class IpAddress {
 public:
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint32_t host_order);
  static IpAddress loopback() { return v4(0x7F000001); }
  bool is_v6() const { return v6_; }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::string to_string() const;
  friend bool operator==(const IpAddress& a, const IpAddress& b);

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four bytes, network order
};

struct SocketBufferSize {
  enum class Kind { Default, Maximum, Custom };
  Kind kind = Kind::Default;
  std::uint32_t bytes = 0;  // for `Custom`

  static SocketBufferSize default_size() { return {}; }
  static SocketBufferSize maximum() { return {Kind::Maximum, 0}; }
  static SocketBufferSize custom(std::uint32_t n) { return {Kind::Custom, n}; }
};

enum class DropProbability { Low, Medium, High };

struct DscpTos {
  enum class Kind { BestEffort, ClassSelector, AssuredForwarding, ExpeditedForwarding };
  Kind kind = Kind::BestEffort;
  std::uint8_t klass = 0;  // for `ClassSelector` and `AssuredForwarding`
  DropProbability drop_probability = DropProbability::Low;  // for `AssuredForwarding`

  static DscpTos best_effort() { return {}; }
  static DscpTos class_selector(std::uint8_t c) { return {Kind::ClassSelector, c}; }
  static DscpTos assured_forwarding(std::uint8_t c, DropProbability p) {
    return {Kind::AssuredForwarding, c, p};
  }
  static DscpTos expedited_forwarding() { return {Kind::ExpeditedForwarding}; }
};

// The 6-bit DSCP value; the IP_TOS byte is this shifted left by 2.
std::uint8_t dscp_value(const DscpTos& dscp);

// ---------------------------------------------------------------------------------------------
// Transports

// Owns one descriptor; closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How long one message to a peer may take to leave: a control frame, or a whole packet of the
// stream socket with all its shards. A peer that has not taken it by then loses its connection
// (the core ends that client's session). Three times the core's 2 s silence limit, so that a
// link that stalls for less never costs a session; and over a link of 3 Mbit/s, 6 s carry
// 2.25 MB, more than the largest key frame the encoder plans even at its highest bitrate
// (four frames' share: about 2 MB at 300 Mbit/s and 72 Hz, 130 kB at its default 20 Mbit/s).
// The deadline is only waited on while the socket is full; a send that finds room costs what a
// plain send does.
inline constexpr std::chrono::seconds kSendDeadline{6};

class SendHalf {
 public:
  virtual ~SendHalf() = default;
  // TCP writes the whole buffer by `deadline`, waiting only while the socket has no room; once a
  // send failed (the deadline passed, or the connection broke) every later send fails at once,
  // so that nothing is written after a message that was cut off. The descriptor stays blocking
  // for the receiving half, which shares it. UDP sends the buffer as one datagram and does not
  // look at the deadline.
  virtual Status send_before(std::span<const std::uint8_t> bytes,
                             std::chrono::steady_clock::time_point deadline) = 0;
  // One message, by `kSendDeadline` from now.
  Status send(std::span<const std::uint8_t> bytes) {
    return send_before(bytes, std::chrono::steady_clock::now() + kSendDeadline);
  }
  virtual int fd() const = 0;
};

class RecvHalf {
 public:
  virtual ~RecvHalf() = default;
  // TCP: what arrived, 0 when the peer closed. UDP: the next datagram (cut to the buffer).
  virtual Result<std::size_t> recv(std::span<std::uint8_t> buffer) = 0;
  // Nothing is consumed. TCP: what is visible now (0 when the peer closed). UDP: the size of
  // the whole next datagram, even when it is larger than the buffer.
  virtual Result<std::size_t> peek(std::span<std::uint8_t> buffer) = 0;
  virtual bool is_datagram() const = 0;
  virtual int fd() const = 0;
  // TCP: fills `first`, then what more has arrived into `then`, in one receive (a shard's
  // payload and the next shard's header). UDP: as `recv` into `first`.
  virtual Result<std::size_t> recv_two(std::span<std::uint8_t> first,
                                       std::span<std::uint8_t> then) = 0;
};

struct Halves {
  std::unique_ptr<SendHalf> send;
  std::unique_ptr<RecvHalf> recv;
};

class TcpListener {
 public:
  explicit TcpListener(Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  std::uint16_t port() const;

 private:
  Fd fd_;
};

// Listens on `address`:`port` (port 0 picks a free one).
Result<TcpListener> tcp_listen(const IpAddress& address, std::uint16_t port);

// Tries the addresses in order, each for `timeout` / count; buffer-size errors are ignored;
// the receive time-out is the whole `timeout`; TCP_NODELAY is on.
Result<Halves> tcp_connect(std::span<const IpAddress> addresses, std::uint16_t port,
                           std::chrono::nanoseconds timeout, SocketBufferSize send_size,
                           SocketBufferSize recv_size);

// Waits up to `timeout` for one connection and accepts it only from one of `expected`
// (an empty list accepts nobody); the halves get `timeout` as their receive time-out.
Result<Halves> tcp_accept(const TcpListener& listener, std::span<const IpAddress> expected,
                          std::chrono::nanoseconds timeout);

// A UDP socket bound to 0.0.0.0:`port` with its buffers and DSCP mark applied.
Result<Fd> udp_bind(std::uint16_t port, std::optional<DscpTos> dscp, SocketBufferSize send_size,
                    SocketBufferSize recv_size);

// Connects the bound socket to `peer`:`port` and makes two halves of it; the halves read only
// datagrams that come from that peer. The caller still owns (and closes) `bound`.
Result<Halves> udp_connect(const Fd& bound, const IpAddress& peer, std::uint16_t port,
                           std::chrono::nanoseconds timeout);

// Fails only when the current sizes cannot be read.
Status set_socket_buffers(int fd, SocketBufferSize send_size, SocketBufferSize recv_size);

// A descriptor of its own on a TCP connection, with which a thread that does not use the
// connection ends it: `abort` shuts the connection down, which wakes every thread in a send, a
// poll or a receive on it, and makes it end with a reset when its last descriptor closes, so
// that the kernel drops at once what it still holds for the peer (after a shutdown or a close
// alone it keeps that queued for a peer that takes nothing, until TCP gives up). Dropping the
// object only closes its descriptor.
class TcpAbort {
 public:
  static Result<TcpAbort> of(int fd);
  void abort() const;

 private:
  explicit TcpAbort(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// ---------------------------------------------------------------------------------------------
// Stream socket

inline constexpr std::size_t kShardHeaderSize = 18;
// A shard must fit one UDP datagram, so `packet_size` is the whole shard, header included.
inline constexpr std::int32_t kMinPacketSize = kShardHeaderSize + 1;
inline constexpr std::int32_t kMaxPacketSize = 65507;
// The largest packet payload the receiver reassembles; a header announcing more is dropped, so
// a hostile peer cannot make a buffer grow beyond this.
inline constexpr std::size_t kMaxStreamPacketBytes = 16u << 20;

inline constexpr std::uint16_t kTrackingStream = 0;
inline constexpr std::uint16_t kHapticsStream = 1;
inline constexpr std::uint16_t kAudioStream = 2;
inline constexpr std::uint16_t kVideoStream = 3;
inline constexpr std::uint16_t kStatisticsStream = 4;

// The largest packet the server takes on each stream a client sends, so that a peer naming the
// last shard of a huge packet cannot grow each of a stream's pool buffers (which never shrink)
// to `kMaxStreamPacketBytes`. A tracking record (head, hands with their skeletons, body trackers,
// face data) is a few kB; a statistics record is 84 bytes; a microphone packet holds a few tens
// of milliseconds of 16-bit samples. Each bound leaves a margin of ten times or more.
inline constexpr std::size_t kMaxTrackingPacketBytes = 64u << 10;
inline constexpr std::size_t kMaxMicrophonePacketBytes = 256u << 10;
inline constexpr std::size_t kMaxStatisticsPacketBytes = 4u << 10;

struct ShardHeader {
  std::uint32_t shard_length = 0;  // the whole shard; the wire carries this minus 4
  std::uint16_t stream_id = 0;
  std::uint32_t packet_index = 0;
  std::uint32_t shard_count = 0;
  std::uint32_t shard_index = 0;

  void write(std::span<std::uint8_t, kShardHeaderSize> out) const;
  static ShardHeader read(std::span<const std::uint8_t, kShardHeaderSize> in);
};

// Integer ceiling of payload / (packet_size - 18).
std::uint64_t shard_count_for(std::uint64_t payload_length, std::size_t packet_size);

// Buffers are shared with the sending threads behind one mutex, held for one shard at a time.
struct SharedSendHalf {
  std::mutex mutex;
  std::unique_ptr<SendHalf> half;  // guarded by `mutex`
  // Told of every failed send (after `mutex` is released); set before the senders start.
  std::function<void(const SocketError&)> on_failure;
};

struct CompletePacket {
  std::vector<std::uint8_t> buffer;
  std::size_t used_length = 0;
  std::uint32_t packet_index = 0;
};

// A complete packet handed to a subscriber. Its payload is bytes [18, used_length) of the
// buffer. Dropping it gives the buffer back to the subscription's pool.
class ReceivedPacket {
 public:
  ReceivedPacket(CompletePacket packet, bool had_loss,
                 ChannelSender<std::vector<std::uint8_t>> pool);
  ReceivedPacket(ReceivedPacket&&) noexcept = default;
  ReceivedPacket& operator=(ReceivedPacket&&) = delete;
  ~ReceivedPacket();

  std::span<const std::uint8_t> payload() const;
  const std::vector<std::uint8_t>& buffer() const { return packet_.buffer; }
  std::size_t used_length() const { return packet_.used_length; }
  std::uint32_t packet_index() const { return packet_.packet_index; }
  // Packets of this stream were lost between the previous packet received and this one.
  bool had_packet_loss() const { return had_loss_; }

 private:
  CompletePacket packet_;
  bool had_loss_ = false;
  ChannelSender<std::vector<std::uint8_t>> pool_;
};

// The subscriber's end of one stream.
class StreamReceiver {
 public:
  StreamReceiver(ChannelReceiver<CompletePacket> packets,
                 ChannelSender<std::vector<std::uint8_t>> pool)
      : packets_(std::move(packets)), pool_(std::move(pool)) {}

 private:
  friend Result<ReceivedPacket> stream_receive(StreamReceiver& receiver,
                                               std::chrono::nanoseconds timeout);
  ChannelReceiver<CompletePacket> packets_;
  ChannelSender<std::vector<std::uint8_t>> pool_;
  bool received_any_ = false;
  std::uint32_t last_index_ = 0;
};

class StreamSocket {
 public:
  StreamSocket(Halves halves, std::int32_t packet_size);
  StreamSocket(StreamSocket&&) noexcept = default;
  StreamSocket& operator=(StreamSocket&&) noexcept = default;

  std::size_t packet_size() const { return packet_size_; }
  const std::shared_ptr<SharedSendHalf>& send_half() const { return send_half_; }
  // Buffers waiting in the pool of a subscribed stream (taken out and put back), or nothing.
  std::optional<std::size_t> free_buffers(std::uint16_t stream_id);
  // Packets of a subscribed stream under reassembly.
  std::size_t packets_in_progress(std::uint16_t stream_id) const;

 private:
  friend StreamReceiver stream_subscribe(StreamSocket&, std::uint16_t, std::size_t, std::size_t);
  friend Status stream_recv_shard(StreamSocket& socket);

  struct InProgressPacket {
    std::vector<std::uint8_t> buffer;
    std::vector<bool> received;
    std::uint32_t received_count = 0;
    std::uint32_t shard_count = 0;
    std::size_t used_length = 0;
  };
  struct Subscription {
    ChannelSender<std::vector<std::uint8_t>> pool_tx;
    ChannelReceiver<std::vector<std::uint8_t>> pool_rx;
    ChannelSender<CompletePacket> packets_tx;
    std::unordered_map<std::uint32_t, InProgressPacket> in_progress;
    std::size_t max_packet_bytes = kMaxStreamPacketBytes;  // payload, shard headers excluded
  };
  enum class State { NeedHeader, Receiving, Discarding };

  Status drop_datagram(std::string_view why);
  void discard(std::string_view why);
  void complete(Subscription& sub, std::uint32_t index);

  std::unordered_map<std::uint16_t, Subscription> subscriptions_;
  std::unique_ptr<RecvHalf> recv_half_;
  std::size_t packet_size_ = 0;
  std::shared_ptr<SharedSendHalf> send_half_;

  State state_ = State::NeedHeader;
  ShardHeader header_{};
  std::size_t cursor_ = 0;
  bool saved_ = false;
  std::array<std::uint8_t, kShardHeaderSize> saved_bytes_{};
  // On a byte stream the header is read (not peeked), so a partial one waits in a blocking
  // receive instead of a peek loop.
  std::array<std::uint8_t, kShardHeaderSize> header_bytes_{};
  std::size_t header_got_ = 0;
  InProgressPacket scratch_;  // where dropped shards are read to
  std::unordered_set<std::uint16_t> unsubscribed_logged_;
  std::unordered_set<std::string> drops_logged_;
};

// TCP connects to `peer`:`port` (no DSCP mark); UDP binds `port` locally with the mark and
// connects to `peer`:`port`. `packet_size` outside [19, 65507] is refused.
Result<StreamSocket> open_stream_socket(std::chrono::nanoseconds timeout, const IpAddress& peer,
                                        std::uint16_t port, bool use_tcp,
                                        std::optional<DscpTos> dscp, SocketBufferSize send_size,
                                        SocketBufferSize recv_size, std::int32_t packet_size);

// Made before the receive thread starts; replaces an earlier subscription of the same id. Shards
// of a packet longer than `max_packet_bytes` are read and dropped, so no buffer of the stream
// grows past that (plus one shard header).
StreamReceiver stream_subscribe(StreamSocket& socket, std::uint16_t stream_id,
                                std::size_t pool_size,
                                std::size_t max_packet_bytes = kMaxStreamPacketBytes);

// Takes in at most one shard. `TryAgain` and ok both mean: call again at once.
Status stream_recv_shard(StreamSocket& socket);

// The next complete packet of the stream. A packet not newer than the last one is given back
// with "Try again"; a gap in the indices sets the loss flag.
Result<ReceivedPacket> stream_receive(StreamReceiver& receiver, std::chrono::nanoseconds timeout);

// One packet being built: bytes [0, 18) hold the first shard header, then an optional packet
// header, then the caller's data.
struct StreamBuffer {
  std::vector<std::uint8_t> bytes;
  std::size_t hidden_offset = kShardHeaderSize;
  std::size_t length = 0;
};

class StreamSender {
 public:
  StreamSender(const StreamSocket& socket, std::uint16_t stream_id)
      : send_half_(socket.send_half()), packet_size_(socket.packet_size()), stream_id_(stream_id) {}
  std::uint32_t next_packet_index() const { return next_index_; }

 private:
  friend StreamBuffer stream_buffer_for_header(StreamSender&, std::span<const std::uint8_t>);
  friend Status stream_send_packet(StreamSender&, StreamBuffer, std::chrono::nanoseconds);
  std::vector<std::vector<std::uint8_t>> pool_;  // last in, first out
  std::shared_ptr<SharedSendHalf> send_half_;
  std::size_t packet_size_;
  std::uint32_t next_index_ = 0;
  std::uint16_t stream_id_;
};

// A buffer from the sender's pool with `header` (already encoded) in front of the data.
StreamBuffer stream_buffer_for_header(StreamSender& sender, std::span<const std::uint8_t> header);
// Writable bytes [offset, offset + size) of the data, growing the buffer as needed.
std::span<std::uint8_t> stream_get_buffer(StreamBuffer& buffer, std::size_t offset,
                                          std::size_t size);
// Sends every shard within `deadline` from now, the waits for the send lock included, so that a
// peer that takes a trickle cannot stretch one packet; the index advances after the packet (also
// an empty one) but not on error. A failure is also told to the send half's `on_failure`.
Status stream_send_packet(StreamSender& sender, StreamBuffer buffer,
                          std::chrono::nanoseconds deadline = kSendDeadline);
// A packet that is only its header (haptics).
Status stream_send_header(StreamSender& sender, std::span<const std::uint8_t> header);

// ---------------------------------------------------------------------------------------------
// Control connection: frames of a big-endian u32 body length and the body.

inline constexpr std::uint16_t kControlPort = 9943;
// The largest frame the core sends (the stream configuration carries the whole session), and so
// the largest a client takes from it.
inline constexpr std::size_t kMaxControlFrameBody = 16u << 20;
// The largest frame the core takes from a client. A client's frames are its connection result
// (capabilities and display name), log lines, button lists and the reserved packets with the
// input paths of a profile: a few kB at most. A larger announced frame is a broken or hostile
// peer.
inline constexpr std::size_t kMaxClientControlFrameBody = 64u << 10;

// A connected control connection before it is split between the sending and receiving threads.
struct ControlSocket {
  Halves halves;
};

struct ControlConnection {
  ControlSocket socket;
  IpAddress peer;
};

// To port 9943 of each address in turn within `timeout` in all (default buffer sizes).
Result<ControlConnection> control_connect(std::chrono::nanoseconds timeout,
                                          std::span<const IpAddress> addresses);
// Accepts one connection from one of the known client addresses.
Result<ControlConnection> control_connect(std::chrono::nanoseconds timeout,
                                          const TcpListener& listener,
                                          std::span<const IpAddress> known_clients);

// The first frame of a fresh connection (the client's connection result) as its body; a frame
// announced longer than `kMaxClientControlFrameBody` fails.
Result<std::vector<std::uint8_t>> control_recv_handshake(ControlSocket& socket,
                                                         std::chrono::nanoseconds timeout);
// Whether a receive failed on a frame announced longer than the receiver takes.
bool is_frame_over_limit(const SocketError& error);
// The stream configuration frame: u64 little-endian length and bytes of each text.
Status control_send_stream_config(ControlSocket& socket, std::string_view session_json,
                                  std::string_view negotiated_json);

class ControlSender {
 public:
  explicit ControlSender(std::unique_ptr<SendHalf> half) : half_(std::move(half)) {}

 private:
  friend Status control_send_with(ControlSender&, std::size_t,
                                  const std::function<Status(std::span<std::uint8_t>)>&);
  std::unique_ptr<SendHalf> half_;
  std::vector<std::uint8_t> buffer_;  // reused for every frame; never shrinks
};

class ControlReceiver {
 public:
  explicit ControlReceiver(std::unique_ptr<RecvHalf> half,
                           std::size_t max_frame_body = kMaxClientControlFrameBody)
      : half_(std::move(half)), max_frame_body_(max_frame_body) {}
  // Bytes held for frames: a few kB, more only from an unusually large frame until the next
  // receive.
  std::size_t buffer_bytes() const { return buffer_.capacity(); }

 private:
  friend Result<std::span<const std::uint8_t>> control_recv(ControlReceiver&,
                                                            std::chrono::nanoseconds);
  std::unique_ptr<RecvHalf> half_;
  std::size_t max_frame_body_;
  std::vector<std::uint8_t> buffer_;
  bool have_prefix_ = false;
  std::size_t frame_size_ = 0;
  std::size_t received_ = 0;
};

struct ControlHalves {
  ControlSender sender;
  ControlReceiver receiver;
};

// The two halves of the connection, the receiver with `read_timeout` as its receive time-out,
// taking frames of at most `max_frame_body` bytes (the core's from a client by default; a
// client's receiver takes the core's `kMaxControlFrameBody`).
Result<ControlHalves> split_control_socket(ControlSocket socket,
                                           std::chrono::nanoseconds read_timeout,
                                           std::size_t max_frame_body = kMaxClientControlFrameBody);

// Sends one frame whose body `encode` writes into exactly `body_size` bytes; an encoding error
// is returned and nothing is sent. Callers serialise concurrent senders.
Status control_send_with(ControlSender& sender, std::size_t body_size,
                         const std::function<Status(std::span<std::uint8_t>)>& encode);
Status control_send(ControlSender& sender, std::span<const std::uint8_t> body);

// The body of the next frame, valid until the next call, which gives back the room of an
// unusually large frame before it reads on. "Try again" when `timeout` passed first, whatever
// the socket's own receive time-out; a partly received frame is kept for the next call. A frame
// announced longer than the receiver takes fails (`is_frame_over_limit`).
Result<std::span<const std::uint8_t>> control_recv(ControlReceiver& receiver,
                                                   std::chrono::nanoseconds timeout);

}  // namespace quor::sockets
