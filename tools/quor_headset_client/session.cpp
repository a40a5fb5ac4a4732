// Lines printed (one per event, "name key=value ..."; times are ms since the client started):
//   listening control_port=N            announce N t_ms=T        connected server=IP
//   config view_resolution=WxH refresh_rate_hint=R game_audio_sample_rate=N wired=B multimodal=B
//   negotiated <JSON>                   session client_connections=N packet_size=N stream_port=N
//   restart-notice                      message 0                stream open protocol=P port=N
//   keepalive N t_ms=T                  settings N t_ms=T bytes=B
//   decoder-config codec=C bytes=B      frame N WxH idr=B bytes=B
//   png PATH                            haptics bytes=B device=ID duration_ms=D frequency=F
//                                       amplitude=A
//   eyes seq=N left=P right=P psnr=L,R decoded_us=T   (with --check-eyes: the test pattern
//                                       picture in each eye half; T is CLOCK_MONOTONIC)
//   sent <what>                         disconnected cause=TEXT  error TEXT
//   reconnecting t_ms=T                 (after a connection ended, before listening again)
//   done streamed=B frames=N keepalives=N settings=N tracking=N statistics=N haptics=N audio=N
#include "tools/quor_headset_client/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <sys/socket.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include <time.h>

#include "quor/common/packets.h"
#include "quor/common/version.h"
#include "quor/server_core/discovery.h"
#include "quor/server_core/timing.h"
#include "quor/sockets/sockets.h"
#include "tools/headset_app_client/eye_matcher.h"
#include "tools/headset_app_client/hevc_decoder.h"

namespace kestrova::quor_client {

namespace {

namespace common = quor::common;
namespace sockets = quor::sockets;
using Clock = std::chrono::steady_clock;
using quor::server_core::to_duration;
using namespace std::chrono_literals;

// The wait used by every receive, accept and UDP connect poll, by the stream socket's SO_RCVTIMEO
// and by the pause before a reconnect; it bounds how long any thread takes to notice
// should_stop().
constexpr auto kReceivePoll = 200ms;
// While no server has connected, one announcement goes out per interval; next_announce advances by
// this step, and because each accept waits at most one receive poll, a send is late by at most
// about 200 ms.
constexpr auto kAnnounceInterval = 1s;
// The server ends a connection after 2 s without a control packet; a no-op signal twice a
// second keeps it up whatever else is sent.
constexpr auto kHeartbeatInterval = 500ms;
// Each handshake wait (a control frame, or the stream accept) gives up 5 s after it starts;
// time_up() can end it sooner.
constexpr auto kHandshakeStepTimeout = 5s;
// Every video packet begins with this header, read as a timestamp Duration followed by one byte
// whose value 1 marks an IDR frame; the NAL data follows it.
constexpr std::size_t kVideoHeaderBytes = 13;
// Capacity handed to each stream subscription; the comment in video_loop explains why a slow
// reader of one of them loses data.
constexpr std::size_t kSubscriptionPool = 10;
// HEVC VPS NAL unit type: an IDR packet that carries no unit of this type gets the stored decoder
// configuration put in front of it.
constexpr int kVpsNalType = 32;

// Held for a whole line by say(), so lines printed by the receive, control, video, haptics, audio
// and eye-checking threads never interleave.
std::mutex print_mutex;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints one printf-style event line, adds the newline and flushes at once, so a process reading
// stdout sees each event as it happens.
void say(const char* format, ...) {
  std::lock_guard lock(print_mutex);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// For example, secs=1 and nanos=500000 give 1000.5 ms.
double duration_ms(const common::Duration& d) {
  return d.secs * 1e3 + d.nanos / 1e6;
}

// The capability switches the legacy packet has no room for travel as a JSON text whose bytes
// are appended, negated, to the refresh-rate list.
std::vector<float> refresh_rates_with_switches(const std::vector<float>& rates, bool multimodal) {
  // Example: rates {72, 90} with multimodal false dump to {"multimodal_protocol":false}, so the
  // list becomes 72, 90, -123, -34, … with one negative value per byte; the real rates stay first
  // and positive.
  std::vector<float> out = rates;
  nlohmann::json switches = {{"multimodal_protocol", multimodal}};
  for (unsigned char c : switches.dump()) out.push_back(-static_cast<float>(c));
  return out;
}

// Walks nested objects one key at a time, returning nullptr as soon as a level is not an object or
// lacks the key; an empty key list returns root itself. The pointer refers into root and is valid
// only while root lives unchanged.
const nlohmann::json* find_path(const nlohmann::json& root,
                                std::initializer_list<const char*> keys) {
  const nlohmann::json* at = &root;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Microseconds on CLOCK_MONOTONIC, the clock named for decoded_us in the eye lines; this is a
// different clock from the steady_clock behind t_ms.
long long monotonic_us() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Writes only the luma plane as an 8-bit grey PNG, reading rows picture.width bytes apart; returns
// false when libpng reports a failure.
bool write_luma_png(const std::string& path, const testing::DecodedPicture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_GRAY;
  return png_image_write_to_file(&image, path.c_str(), 0, picture.luma.data(), picture.width,
                                 nullptr) != 0;
}

// Converts any client control packet type into the ClientControlPacket variant before encoding, so
// T must be one of that variant's alternatives.
template <class T>
sockets::Status send_control(sockets::ControlSender& sender, const T& packet) {
  common::ClientControlPacket wrapped = packet;
  return sockets::control_send(sender, common::encode(wrapped));
}

// Encodes the record, takes a buffer with an empty header from the sender, copies the bytes in at
// offset 0 and hands the buffer over to be sent.
template <class T>
sockets::Status send_stream_record(sockets::StreamSender& sender, const T& record) {
  auto bytes = common::encode(record);
  sockets::StreamBuffer buffer = sockets::stream_buffer_for_header(sender, {});
  auto out = sockets::stream_get_buffer(buffer, 0, bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return sockets::stream_send_packet(sender, std::move(buffer));
}

// What the handshake learns about the stream socket; the 1400 packet size stays only when the
// session names no integer packet_size, and stream_port and tcp are always overwritten by
// handshake().
struct StreamSetup {
  std::int32_t packet_size = 1400;
  std::uint16_t stream_port = 0;
  bool tcp = true;
};

// One Client serves the whole run: run() repeats await_control_connection, handshake, open_stream
// and stream until time_up(). The atomic counters are written by the stream threads and read at
// the end, while tracking_sent_ and statistics_sent_ are touched only by the thread running
// stream().
class Client {
 public:
  Client(const Options& options, const std::atomic<bool>& interrupted)
      : o_(options), interrupted_(interrupted), start_(Clock::now()) {}

  int run();

 private:
  long long t_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }
  // Ends the whole run: on interrupt, once duration has passed since the client started, or once
  // frames_ reaches a non-zero frame limit.
  bool time_up() const {
    return interrupted_.load() || Clock::now() - start_ >= o_.duration ||
           (o_.frames > 0 && frames_.load() >= o_.frames);
  }
  // Also ends the current connection, because disconnect() sets disconnected_; run() clears it
  // before each new attempt.
  bool should_stop() const { return time_up() || disconnected_.load(); }
  // exchange() lets only the first cause of a connection be printed; later calls from other
  // threads change nothing.
  void disconnect(const std::string& cause) {
    if (!disconnected_.exchange(true)) say("disconnected cause=%s", cause.c_str());
  }

  std::optional<sockets::Halves> await_control_connection();
  bool handshake(sockets::ControlHalves& control, StreamSetup& setup);
  std::optional<sockets::StreamSocket> open_stream(sockets::ControlSender& sender,
                                                   const StreamSetup& setup);
  void stream(sockets::ControlHalves& control, sockets::StreamSocket& socket);

  void control_receive_loop(sockets::ControlReceiver& receiver);
  void video_loop(sockets::StreamReceiver& receiver);
  void haptics_loop(sockets::StreamReceiver& receiver);
  void audio_loop(sockets::StreamReceiver& receiver);
  void send_requested_controls(sockets::ControlSender& sender, Clock::time_point streaming_since,
                               bool& buttons_sent);
  common::Tracking tracking_sample() const;
  common::ClientStatistics statistics_sample();

  const Options& o_;
  const std::atomic<bool>& interrupted_;
  const Clock::time_point start_;
  sockets::IpAddress server_ = sockets::IpAddress::loopback();
  sockets::IpAddress listen_address_ = sockets::IpAddress::loopback();

  // Cleared at the start of every connection attempt in run().
  std::atomic<bool> disconnected_{false};
  // Set by the video thread after a loss and consumed by the stream() loop, so several losses
  // before the loop runs again collapse into one keyframe request.
  std::atomic<bool> keyframe_wanted_{false};
  std::atomic<std::uint64_t> frames_{0}, keepalives_{0}, settings_{0}, haptics_{0}, audio_{0};
  std::uint64_t tracking_sent_ = 0, statistics_sent_ = 0;

  std::mutex decoder_config_mutex_;
  // The latest DecoderConfig bytes from the control thread, copied by the video thread in front of
  // IDR access units that lack a VPS.
  std::vector<std::uint8_t> decoder_config_;  // guarded by decoder_config_mutex_

  std::mutex timing_mutex_;
  // The newest video timestamp and decode time, written by the video thread and read by
  // statistics_sample().
  common::Duration last_video_timestamp_;  // guarded by timing_mutex_
  common::Duration last_decode_;           // guarded by timing_mutex_
};

// The client is the one that listens: it announces itself over UDP to the discovery port and waits
// for the server to connect back. It returns the accepted socket halves, or nullopt when listening
// fails or time runs out.
std::optional<sockets::Halves> Client::await_control_connection() {
  auto listener = sockets::tcp_listen(listen_address_, o_.control_port);
  if (!listener) {
    say("error control listen: %s", listener.error().message.c_str());
    return std::nullopt;
  }
  say("listening control_port=%u", listener->port());

  sockets::Fd announcer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(o_.discovery_port);
  // Copies the four IPv4 bytes of the server address into sin_addr; run() has already refused IPv6
  // addresses, so four bytes are always there.
  std::copy_n(server_.bytes().begin(), 4, reinterpret_cast<std::uint8_t*>(&to.sin_addr.s_addr));
  const auto announcement =
      quor::server_core::encode_discovery_packet(common::protocol_id(), o_.hostname);

  std::uint64_t announced = 0;
  auto next_announce = Clock::now();
  // The single address given to tcp_accept as the expected peer.
  const sockets::IpAddress expected[] = {server_};
  while (!time_up()) {
    if (Clock::now() >= next_announce) {
      // A lost or refused announcement only delays discovery until the next one.
      (void)::sendto(announcer.get(), announcement.data(), announcement.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
      say("announce %" PRIu64 " t_ms=%lld", ++announced, t_ms());
      next_announce += kAnnounceInterval;
    }
    // try-again only means no connection arrived within this poll; other errors are printed and
    // the loop continues announcing.
    auto accepted = sockets::tcp_accept(*listener, expected, kReceivePoll);
    if (accepted) {
      say("connected server=%s", server_.to_string().c_str());
      return std::move(*accepted);
    }
    if (!accepted.error().is_try_again()) say("error accept: %s", accepted.error().message.c_str());
  }
  return std::nullopt;
}

// Sends the ConnectionResult with display size, refresh rates (plus the appended switches) and
// microphone rate, then waits for the stream configuration frame, then reads control messages
// until StartStream. It fills setup and returns false on any send, receive, timeout or parse
// failure, which makes run() start over.
bool Client::handshake(sockets::ControlHalves& control, StreamSetup& setup) {
  common::ConnectionAccepted accepted;
  accepted.client_protocol_id = common::protocol_id();
  accepted.display_name = o_.hostname;
  accepted.server_ip.v6 = server_.is_v6();
  // Copies every byte of the server address; for the IPv4 addresses run() accepts, that is four.
  std::copy(server_.bytes().begin(), server_.bytes().end(), accepted.server_ip.octets.begin());
  accepted.streaming_capabilities = common::VideoStreamingCapabilitiesLegacy{
      o_.display_width, o_.display_height,
      refresh_rates_with_switches(o_.refresh_rates, o_.multimodal), o_.microphone_rate};
  if (auto sent = sockets::control_send(control.sender,
                                        common::encode(common::ClientConnectionResult{accepted}));
      !sent) {
    say("error sending the connection result: %s", sent.error().message.c_str());
    return false;
  }

  // Polls the control receiver in kReceivePoll steps; it returns nullopt after printing on a real
  // error or on passing its own 5 s deadline, and returns nullopt without printing when time_up()
  // ends the wait.
  auto next_frame = [&](const char* what) -> std::optional<std::vector<std::uint8_t>> {
    const auto deadline = Clock::now() + kHandshakeStepTimeout;
    while (!time_up()) {
      auto body = sockets::control_recv(control.receiver, kReceivePoll);
      if (body) return std::vector<std::uint8_t>(body->begin(), body->end());
      if (!body.error().is_try_again() || Clock::now() >= deadline) {
        say("error waiting for %s: %s", what, body.error().message.c_str());
        return std::nullopt;
      }
    }
    return std::nullopt;
  };

  auto config_frame = next_frame("the stream configuration");
  if (!config_frame) return false;
  common::StreamConfigRecord config;
  nlohmann::json session, negotiated;
  // A failed decode or a JSON text that does not parse throws, so the handshake fails and run()
  // reconnects.
  try {
    config = common::decode<common::StreamConfigRecord>(*config_frame);
    session = nlohmann::json::parse(config.session);
    negotiated = nlohmann::json::parse(config.negotiated);
  } catch (const std::exception& e) {
    say("error bad stream configuration: %s", e.what());
    return false;
  }
  // Returns a negotiated value as JSON text, or "none": for example wired true gives "true", and a
  // string value keeps its quotes.
  auto text = [&](std::initializer_list<const char*> keys) {
    const auto* v = find_path(negotiated, keys);
    return v ? v->dump() : std::string("none");
  };
  const auto* resolution = find_path(negotiated, {"view_resolution"});
  std::string resolution_text = "none";
  // For example [1832, 1920] prints as 1832x1920; any other shape prints none.
  if (resolution && resolution->is_array() && resolution->size() == 2) {
    resolution_text = (*resolution)[0].dump() + "x" + (*resolution)[1].dump();
  }
  say("config view_resolution=%s refresh_rate_hint=%s game_audio_sample_rate=%s wired=%s "
      "multimodal=%s",
      resolution_text.c_str(), text({"refresh_rate_hint"}).c_str(),
      text({"game_audio_sample_rate"}).c_str(), text({"wired"}).c_str(),
      text({"use_multimodal_protocol"}).c_str());
  say("negotiated %s", config.negotiated.c_str());

  const auto* connections = find_path(session, {"client_connections"});
  const auto* packet_size = find_path(session, {"session_settings", "connection", "packet_size"});
  const auto* stream_port = find_path(session, {"session_settings", "connection", "stream_port"});
  const auto* protocol =
      find_path(session, {"session_settings", "connection", "stream_protocol", "variant"});
  // Only an integer replaces the default of 1400.
  if (packet_size && packet_size->is_number_integer()) {
    setup.packet_size = packet_size->get<std::int32_t>();
  }
  // A non-negative integer port from the session wins; otherwise the --stream-port value (9944 by
  // default) is used.
  setup.stream_port = stream_port && stream_port->is_number_unsigned()
                          ? stream_port->get<std::uint16_t>()
                          : o_.stream_port;
  // A wired (loopback) client always gets TCP; otherwise the session's choice.
  const auto* wired = find_path(negotiated, {"wired"});
  // Example: wired false with variant "Udp" gives UDP; wired true gives TCP whatever the variant
  // says.
  setup.tcp = (wired && wired->is_boolean() && wired->get<bool>()) ||
              (protocol && protocol->is_string() && protocol->get<std::string>() == "Tcp");
  // client_connections is reported as its number of entries when it is an object, otherwise as
  // missing.
  say("session client_connections=%s packet_size=%d stream_port=%u",
      connections && connections->is_object() ? std::to_string(connections->size()).c_str()
                                              : "missing",
      setup.packet_size, setup.stream_port);

  // Every frame gets a fresh 5 s wait; Restarting and any other message are printed and skipped
  // until StartStream arrives.
  while (true) {
    auto frame = next_frame("message 0");
    if (!frame) return false;
    common::ServerControlMessage message;
    try {
      message = common::decode<common::ServerControlMessage>(*frame);
    } catch (const std::exception& e) {
      say("error bad control message: %s", e.what());
      return false;
    }
    if (std::holds_alternative<common::StartStream>(message)) {
      say("message 0");
      return true;
    }
    if (std::holds_alternative<common::Restarting>(message)) {
      say("restart-notice");
    } else {
      // index() is the message's position among the ServerControlMessage alternatives.
      say("control message %zu before message 0", message.index());
    }
  }
}

// The listener or UDP socket must exist before the acknowledgement goes out, since the server
// opens the stream socket only after it. TCP waits up to 5 s for the server's connection; UDP
// makes one connect call bounded by a receive poll. The result wraps the socket halves with the
// session's packet size.
std::optional<sockets::StreamSocket> Client::open_stream(sockets::ControlSender& sender,
                                                         const StreamSetup& setup) {
  const sockets::IpAddress expected[] = {server_};
  std::optional<sockets::TcpListener> listener;
  std::optional<sockets::Fd> bound;
  if (setup.tcp) {
    auto l = sockets::tcp_listen(listen_address_, setup.stream_port);
    if (!l) {
      say("error stream listen: %s", l.error().message.c_str());
      return std::nullopt;
    }
    listener.emplace(std::move(*l));
  } else {
    auto b = sockets::udp_bind(setup.stream_port, std::nullopt,
                               sockets::SocketBufferSize::default_size(),
                               sockets::SocketBufferSize::default_size());
    if (!b) {
      say("error stream bind: %s", b.error().message.c_str());
      return std::nullopt;
    }
    bound.emplace(std::move(*b));
  }
  // The server opens the stream socket only after this acknowledgement.
  if (auto sent = send_control(sender, common::Signal3{}); !sent) {
    say("error sending the stream acknowledgement: %s", sent.error().message.c_str());
    return std::nullopt;
  }

  std::optional<sockets::Halves> halves;
  if (setup.tcp) {
    const auto deadline = Clock::now() + kHandshakeStepTimeout;
    // Stops at the first accepted connection, at time_up(), or at the 5 s deadline; a real accept
    // error fails at once.
    while (!halves && !time_up() && Clock::now() < deadline) {
      auto accepted = sockets::tcp_accept(*listener, expected, kReceivePoll);
      if (accepted) {
        halves.emplace(std::move(*accepted));
      } else if (!accepted.error().is_try_again()) {
        say("error stream accept: %s", accepted.error().message.c_str());
        return std::nullopt;
      }
    }
  } else {
    auto connected = sockets::udp_connect(*bound, server_, setup.stream_port, kReceivePoll);
    if (connected) halves.emplace(std::move(*connected));
  }
  // Reached when the TCP wait ran out or the UDP connect failed.
  if (!halves) {
    say("error the server opened no stream socket");
    return std::nullopt;
  }
  // Short receives let the receiving thread notice the end of the run.
  timeval tv{0, static_cast<suseconds_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(kReceivePoll).count())};
  ::setsockopt(halves->recv->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  say("stream open protocol=%s port=%u packet_size=%d", setup.tcp ? "tcp" : "udp",
      setup.stream_port, setup.packet_size);
  return sockets::StreamSocket(std::move(*halves), setup.packet_size);
}

// Runs on its own thread during stream(): it decodes each server message and prints it, storing
// DecoderConfig bytes for the video thread. A receive error other than try-again, or a message
// that fails to decode, calls disconnect(), which ends this and every other loop of the
// connection.
void Client::control_receive_loop(sockets::ControlReceiver& receiver) {
  while (!should_stop()) {
    auto body = sockets::control_recv(receiver, kReceivePoll);
    if (!body) {
      if (!body.error().is_try_again()) disconnect(body.error().message);
      continue;
    }
    common::ServerControlMessage message;
    try {
      message = common::decode<common::ServerControlMessage>(*body);
    } catch (const std::exception& e) {
      disconnect(std::string("bad control message: ") + e.what());
      continue;
    }
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, common::KeepAlive>) {
            // Pre-increment, so the first keepalive prints as 1.
            say("keepalive %" PRIu64 " t_ms=%lld", ++keepalives_, t_ms());
          } else if constexpr (std::is_same_v<M, common::ReservedBuffer>) {
            say("settings %" PRIu64 " t_ms=%lld bytes=%zu", ++settings_, t_ms(), m.bytes.size());
          } else if constexpr (std::is_same_v<M, common::DecoderConfig>) {
            {
              std::lock_guard lock(decoder_config_mutex_);
              decoder_config_ = m.config;
            }
            say("decoder-config codec=%u bytes=%zu", static_cast<unsigned>(m.codec),
                m.config.size());
          } else if constexpr (std::is_same_v<M, common::Restarting>) {
            say("restart-notice");
          } else if constexpr (std::is_same_v<M, common::StartStream>) {
            say("message 0");
          } else {
            // Any other message is printed with its variant index and otherwise ignored.
            say("control message %zu", message.index());
          }
        },
        message);
  }
}

// Reassembles each video packet into an access unit, decodes it, counts and prints each picture,
// and optionally hands pictures to the eye checker and writes the first one as a PNG.
void Client::video_loop(sockets::StreamReceiver& receiver) {
  testing::HevcDecoder decoder;
  std::vector<testing::DecodedPicture> pictures;
  std::vector<std::uint8_t> access_unit;
  // Starts true when no PNG path was given, so at most the first decoded picture is ever written.
  bool png_written = o_.png_path.empty();
  // Matched on its own thread, so this loop keeps draining the stream: a slow match here would
  // overflow the stream's receive pool and lose video.
  std::optional<testing::EyeChecker> eyes;
  if (o_.check_eyes) {
    eyes.emplace(
        [](std::uint64_t n, const testing::EyeMatcher::Match& left,
           const testing::EyeMatcher::Match& right, long long decoded_us) {
          say("eyes seq=%" PRIu64 " left=%u right=%u psnr=%.1f,%.1f decoded_us=%lld", n,
              left.picture, right.picture, left.psnr, right.psnr, decoded_us);
        },
        [](std::uint64_t skipped) { say("eyes-skipped count=%" PRIu64, skipped); });
  }
  while (!should_stop()) {
    auto packet = sockets::stream_receive(receiver, kReceivePoll);
    if (!packet) {
      // A receive error other than try-again ends this loop at once without calling disconnect().
      if (!packet.error().is_try_again()) return;
      continue;
    }
    auto payload = packet->payload();
    // A packet shorter than the header is printed and dropped; it is not counted anywhere.
    if (payload.size() < kVideoHeaderBytes) {
      say("error video packet of %zu bytes", payload.size());
      continue;
    }
    common::WireReader header(payload.first(kVideoHeaderBytes));
    common::Duration timestamp = header.duration();
    // The header is read in order: the timestamp first, then the flag byte; only the value 1
    // counts as IDR.
    const bool idr = header.u8() == 1;
    auto nal = payload.subspan(kVideoHeaderBytes);
    {
      std::lock_guard lock(timing_mutex_);
      last_video_timestamp_ = timestamp;
    }
    // With --keyframe-on-loss a loss also asks the stream() loop to send a keyframe request.
    if (packet->had_packet_loss()) {
      say("video-loss before packet %u", packet->packet_index());
      if (o_.keyframe_on_loss) keyframe_wanted_ = true;
    }

    access_unit.clear();
    auto types = testing::nalTypes(nal);
    // Example: an IDR packet holding only slice NALs is decoded as decoder config followed by
    // those NALs, while one that already has a VPS, and any non-IDR packet, is decoded as it came.
    if (idr && std::find(types.begin(), types.end(), kVpsNalType) == types.end()) {
      std::lock_guard lock(decoder_config_mutex_);
      access_unit = decoder_config_;
    }
    access_unit.insert(access_unit.end(), nal.begin(), nal.end());

    pictures.clear();
    const auto decode_start = Clock::now();
    const bool decoded =
        decoder.decode(access_unit, static_cast<std::int64_t>(timestamp.secs), pictures);
    {
      std::lock_guard lock(timing_mutex_);
      last_decode_ = to_duration(Clock::now() - decode_start);
    }
    if (!decoded) say("decode-error packet=%u bytes=%zu", packet->packet_index(), nal.size());
    for (const auto& picture : pictures) {
      // frames_ counts decoded pictures, not packets, starting from 1; time_up() compares it with
      // the --frames limit.
      const auto n = frames_.fetch_add(1) + 1;
      say("frame %" PRIu64 " %dx%d idr=%d bytes=%zu ts_ms=%.3f", n, picture.width, picture.height,
          idr ? 1 : 0, nal.size(), duration_ms(timestamp));
      if (eyes) eyes->add(n, picture, monotonic_us());
      if (!png_written) {
        png_written = true;
        if (write_luma_png(o_.png_path, picture)) {
          say("png %s", o_.png_path.c_str());
        } else {
          say("error png %s", o_.png_path.c_str());
        }
      }
    }
  }
}

// Counts every haptics packet, including ones that fail to decode, then prints either its decoded
// fields or the decode error.
void Client::haptics_loop(sockets::StreamReceiver& receiver) {
  while (!should_stop()) {
    auto packet = sockets::stream_receive(receiver, kReceivePoll);
    if (!packet) {
      if (!packet.error().is_try_again()) return;
      continue;
    }
    auto payload = packet->payload();
    ++haptics_;
    try {
      auto h = common::decode<common::HapticsPacket>(payload);
      say("haptics bytes=%zu device=%" PRIu64 " duration_ms=%.3f frequency=%g amplitude=%g",
          payload.size(), h.device_path_id, duration_ms(h.duration), h.frequency, h.amplitude);
    } catch (const std::exception& e) {
      say("haptics bytes=%zu error=%s", payload.size(), e.what());
    }
  }
}

void Client::audio_loop(sockets::StreamReceiver& receiver) {
  while (!should_stop()) {
    auto packet = sockets::stream_receive(receiver, kReceivePoll);
    if (!packet) {
      if (!packet.error().is_try_again()) return;
      continue;
    }
    // Game audio comes about a hundred times a second: only the first packet gets a line.
    if (audio_.fetch_add(1) == 0) say("audio first bytes=%zu", packet->payload().size());
  }
}

// The head pose comes from the options; each hand copies its orientation and sits 0.2 m to its
// side, 0.4 m lower and 0.3 m forward on -z, so a head at (0, 1.6, 0) puts the left hand at (-0.2,
// 1.2, -0.3). target_timestamp is the time since the client started.
common::Tracking Client::tracking_sample() const {
  common::Tracking tracking;
  tracking.target_timestamp = to_duration(Clock::now() - start_);
  auto motion = [](const common::Pose& pose) {
    common::DeviceMotion m;
    m.pose = pose;
    return m;
  };
  const common::Pose& head = o_.head_pose;
  // Controllers held in front of the body, below and to each side of the head.
  auto hand = [&](float side) {
    common::Pose p = head;
    p.position = {head.position.x + side * 0.2f, head.position.y - 0.4f, head.position.z - 0.3f};
    return p;
  };
  tracking.device_motions = {
      {common::hash_path_id("/user/head"), motion(head)},
      {common::hash_path_id("/user/hand/left"), motion(hand(-1))},
      {common::hash_path_id("/user/hand/right"), motion(hand(1))},
  };
  return tracking;
}

// Reports the newest video timestamp and decode time; frame_interval follows tracking_hz (72 gives
// about 13.9 ms), and rendering, vsync queue and pipeline latency are fixed values.
common::ClientStatistics Client::statistics_sample() {
  common::ClientStatistics s;
  {
    std::lock_guard lock(timing_mutex_);
    s.target_timestamp = last_video_timestamp_;
    s.video_decode = last_decode_;
  }
  s.frame_interval = to_duration(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / o_.tracking_hz)));
  s.rendering = to_duration(2ms);
  s.vsync_queue = to_duration(5ms);
  s.total_pipeline_latency = to_duration(30ms);
  return s;
}

void Client::send_requested_controls(sockets::ControlSender& sender,
                                     Clock::time_point streaming_since, bool& buttons_sent) {
  // Buttons go once per connection, after button_at has passed since streaming began; buttons_sent
  // is set before the send, so a failed send is not retried.
  if (buttons_sent || o_.buttons.empty() || Clock::now() - streaming_since < o_.button_at) return;
  buttons_sent = true;
  common::Buttons buttons;
  // All presses go in one Buttons packet, each path turned into its hashed id.
  for (const auto& press : o_.buttons) {
    buttons.entries.push_back({common::hash_path_id(press.path), press.value});
  }
  auto sent = send_control(sender, buttons);
  say("sent buttons count=%zu ok=%d", buttons.entries.size(), sent ? 1 : 0);
}

// Subscribes to video, haptics and audio and opens tracking and statistics senders on one socket,
// then runs five threads: a shard receiver plus the control, video, haptics and audio loops. This
// thread sends the one-off requests and then loops over tracking, statistics, heartbeats, buttons
// and keyframe requests until should_stop().
void Client::stream(sockets::ControlHalves& control, sockets::StreamSocket& socket) {
  auto video = sockets::stream_subscribe(socket, sockets::kVideoStream, kSubscriptionPool);
  auto haptics = sockets::stream_subscribe(socket, sockets::kHapticsStream, kSubscriptionPool);
  auto audio = sockets::stream_subscribe(socket, sockets::kAudioStream, kSubscriptionPool);
  sockets::StreamSender tracking_sender(socket, sockets::kTrackingStream);
  sockets::StreamSender statistics_sender(socket, sockets::kStatisticsStream);

  {
    std::jthread receive([&] {
      while (!should_stop()) {
        auto got = sockets::stream_recv_shard(socket);
        // Errors other than try-again end the connection through disconnect().
        if (!got && !got.error().is_try_again()) disconnect(got.error().message);
      }
    });
    std::jthread control_thread([&] { control_receive_loop(control.receiver); });
    std::jthread video_thread([&] { video_loop(video); });
    std::jthread haptics_thread([&] { haptics_loop(haptics); });
    std::jthread audio_thread([&] { audio_loop(audio); });

    // The delay before the button presses is measured from here.
    const auto streaming_since = Clock::now();
    if (o_.request_idr) {
      auto sent = send_control(control.sender, common::KeyframeRequest{});
      say("sent keyframe-request ok=%d", sent ? 1 : 0);
    }
    if (o_.view_ipd_m) {
      // A symmetric 45 degree half-angle view for each eye.
      const common::Fov fov{-0.785f, 0.785f, 0.785f, -0.785f};
      bool sent = true;
      // Example: ipd 0.063 with 3 steps sends 0.063, 0.0632 and 0.0634; ok is 1 only when every
      // send succeeded, and the line prints the starting distance.
      for (std::uint32_t i = 0; i < o_.view_steps; ++i) {
        const float ipd = *o_.view_ipd_m + 0.0002f * static_cast<float>(i);
        sent =
            static_cast<bool>(send_control(control.sender, common::ViewsConfig{ipd, {fov, fov}})) &&
            sent;
      }
      say("sent view-params ipd=%g ok=%d", *o_.view_ipd_m, sent ? 1 : 0);
    }
    if (o_.play_space) {
      // For "none" or a named mode play_space_size is empty, so the packet carries no size.
      common::PlayspaceSize playspace{o_.play_space_size};
      auto sent = send_control(control.sender, playspace);
      say("sent play-space %s ok=%d", o_.play_space->c_str(), sent ? 1 : 0);
    }

    // Both a tracking and a statistics record go out once per period, for example about 13.9 ms at
    // 72 Hz.
    const auto tracking_period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / o_.tracking_hz));
    auto next_tracking = Clock::now();
    auto next_heartbeat = Clock::now();
    bool buttons_sent = false;
    bool send_failed = false;
    while (!should_stop()) {
      const auto now = Clock::now();
      if (now >= next_tracking) {
        auto t = send_stream_record(tracking_sender, tracking_sample());
        auto s = send_stream_record(statistics_sender, statistics_sample());
        tracking_sent_ += t ? 1 : 0;
        statistics_sent_ += s ? 1 : 0;
        // Only the first failed stream send of a connection is printed; the counters count
        // successful sends only.
        if ((!t || !s) && !send_failed) {
          send_failed = true;
          say("error stream send: %s", (!t ? t.error() : s.error()).message.c_str());
        }
        next_tracking += tracking_period;
        // After falling more than a period behind, the schedule restarts from now instead of
        // sending a burst of catch-up samples.
        if (next_tracking < now) next_tracking = now + tracking_period;
      }
      if (now >= next_heartbeat) {
        // A failed heartbeat ends the connection, unlike failed tracking sends, which are only
        // printed.
        if (auto sent = send_control(control.sender, common::Signal2{}); !sent) {
          disconnect(sent.error().message);
        }
        next_heartbeat += kHeartbeatInterval;
      }
      send_requested_controls(control.sender, streaming_since, buttons_sent);
      if (keyframe_wanted_.exchange(false)) {
        auto sent = send_control(control.sender, common::KeyframeRequest{});
        say("sent keyframe-request ok=%d", sent ? 1 : 0);
      }
      // Sleeps until the next tracking or heartbeat time, at most 50 ms, so button timing and
      // keyframe requests are checked often.
      std::this_thread::sleep_until(std::min({next_tracking, next_heartbeat, now + 50ms}));
    }
  }  // the threads see should_stop() within one receive poll and are joined here
}

int Client::run() {
  auto server = sockets::IpAddress::parse(o_.server);
  // Only IPv4 is accepted, since the announcement is sent through a sockaddr_in.
  if (!server || server->is_v6()) {
    say("error bad server address %s", o_.server.c_str());
    return 1;
  }
  server_ = *server;
  // Only a server on this machine is answered on loopback alone.
  const bool local = server_.bytes()[0] == 127;
  listen_address_ = local ? sockets::IpAddress::loopback() : sockets::IpAddress::v4(0);

  // Like a headset app, the client looks for the server again whenever a connection ends (an
  // encoder that restarts with status 75 after the first handshake, for one) until its time is up.
  bool streamed = false;
  // A failure at any stage starts over with listening and announcing, until the run's time is up.
  for (int attempt = 0; !time_up(); ++attempt) {
    if (attempt > 0) {
      say("reconnecting t_ms=%lld", t_ms());
      std::this_thread::sleep_for(kReceivePoll);
    }
    // Clears the previous connection's disconnect so it does not stop the new one at once.
    disconnected_ = false;
    auto halves = await_control_connection();
    if (!halves) continue;
    auto control = sockets::split_control_socket(sockets::ControlSocket{std::move(*halves)},
                                                 kReceivePoll, sockets::kMaxControlFrameBody);
    StreamSetup setup;
    if (!control) {
      say("error control socket: %s", control.error().message.c_str());
    } else if (handshake(*control, setup)) {
      if (auto socket = open_stream(control->sender, setup)) {
        streamed = true;
        // Returns once should_stop() holds; the control and stream sockets are released at the end
        // of this iteration.
        stream(*control, *socket);
      }
    }
  }
  say("done streamed=%d frames=%" PRIu64 " keepalives=%" PRIu64 " settings=%" PRIu64
      " tracking=%" PRIu64 " statistics=%" PRIu64 " haptics=%" PRIu64 " audio=%" PRIu64,
      streamed ? 1 : 0, frames_.load(), keepalives_.load(), settings_.load(), tracking_sent_,
      statistics_sent_, haptics_.load(), audio_.load());
  // Exit status 0 once any stream socket opened, even if no frame was decoded.
  return streamed ? 0 : 1;
}

}  // namespace

// Builds a Client for this one run and returns its exit status.
int run_client(const Options& options, const std::atomic<bool>& interrupted) {
  return Client(options, interrupted).run();
}

}  // namespace kestrova::quor_client
