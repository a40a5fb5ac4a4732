/*
 * Provides the fixtures the video tests share: a core ConnectionContext on a session store of its
 * own, an event channel and a clock the test advances by storing into `now`; raw loopback UDP and
 * TCP sockets that stand in for a client; and an x265 encoder and libavcodec decoder that make and
 * check real HEVC. The context's clock lambda captures `this`, so each call reads the current
 * `now`, and the TestContext must outlive any copy of `context`. Frames from HevcEncoder go
 * through the core under test, and decode_hevc_frames counts the pictures in what comes out.
 */
#include "tests/quor_server_core_video/video_support.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <x265.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace quor::server_core::testing {

TestContext::TestContext()
    : store([] { return server_io::load_session(std::nullopt); }) {
  // The receiving end is kept in `events` so drain_events can read what the core reports; the
  // channel is sized to the sender's own capacity constant.
  auto [sender, receiver] = make_bounded_channel<CoreEvent>(CoreEventSender::kCapacity);
  events = std::move(receiver);
  // Read once so every manager starts at the same instant the clock lambda reports before the test
  // moves it.
  const Instant start = now.load();
  context = std::make_shared<ConnectionContext>(
      store, [this] { return now.load(); }, CoreEventSender(std::move(sender)),
      StatisticsManager(64, kDefaultServerFrameInterval, 0.0f, start),
      BitrateManager(256, 60.0f, start), TrackingManager(64));
}

// Changes go through the store's write accessor, so a test edits settings in place before the
// sends that read them.
void TestContext::edit_settings(const std::function<void(session::Settings&)>& change) {
  change(store.write()->settings);
}

// The sender is registered under the name "headset", which is the name the thinned drop lines
// report; `capacity` is how many packets wait before the core finds the queue full.
BoundedReceiver<VideoPacket> TestContext::install_video_queue(std::size_t capacity) {
  auto [sender, receiver] = make_bounded_channel<VideoPacket>(capacity);
  context->video_sender.lock()->add("headset", std::move(sender));
  return std::move(receiver);
}

// Appends to `seen` instead of returning only new events, so every call returns all events since
// construction and counts built on it are cumulative: a test that sees one RequestIdr, then none
// more, reads 1 both times.
std::vector<CoreEvent> TestContext::drain_events() {
  while (auto e = events.try_recv()) seen.push_back(std::move(*e));
  return seen;
}

int TestContext::request_idr_count() {
  int n = 0;
  for (const auto& e : drain_events()) n += std::holds_alternative<core_event::RequestIdr>(e);
  return n;
}

// Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads back. If
// socket fails, `fd_ < 0` short-circuits and bind is never called on a bad descriptor.
UdpPeer::UdpPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("udp peer");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

// Any poll result other than one ready descriptor (0 on timeout, -1 on error) gives nothing. The
// 70000-byte buffer is larger than the largest UDP payload, so a single recv takes a whole
// datagram untruncated, and the resize trims it to the length received.
std::optional<Bytes> UdpPeer::recv(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  Bytes buffer(70000);
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

void UdpPeer::send_to(std::uint16_t port, const Bytes& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The socket binds an ephemeral local port first and keeps it in `bound` so local_port can report
// it, then connects to `peer_port` on loopback; any failure throws with the socket layer's
// message.
LoopbackStream::LoopbackStream(std::uint16_t peer_port, std::int32_t packet_size) {
  auto b = sockets::udp_bind(0, std::nullopt, sockets::SocketBufferSize::default_size(),
                             sockets::SocketBufferSize::default_size());
  if (!b) throw std::runtime_error(b.error().message);
  bound = std::move(*b);
  auto halves = sockets::udp_connect(bound, sockets::IpAddress::loopback(), peer_port,
                                     std::chrono::milliseconds(200));
  if (!halves) throw std::runtime_error(halves.error().message);
  socket.emplace(std::move(*halves), packet_size);
}

std::uint16_t LoopbackStream::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The listener takes port 0 on loopback, the core-style socket connects to it, and tcp_accept
// takes the connection with loopback as the only expected address. `fd_` is read from the send
// half before `opened` is moved into `socket`, because the moved-from value can no longer be used.
// The accepted halves are kept in `peer` and never read, so the peer's receive window fills.
UnreadStream::UnreadStream(std::int32_t packet_size) {
  auto listener = sockets::tcp_listen(sockets::IpAddress::loopback(), 0);
  if (!listener) throw std::runtime_error(listener.error().message);
  auto opened = sockets::open_stream_socket(std::chrono::seconds(2), sockets::IpAddress::loopback(),
                                            listener->port(), true, std::nullopt,
                                            sockets::SocketBufferSize::default_size(),
                                            sockets::SocketBufferSize::default_size(), packet_size);
  if (!opened) throw std::runtime_error(opened.error().message);
  const std::array expected{sockets::IpAddress::loopback()};
  auto accepted = sockets::tcp_accept(*listener, expected, std::chrono::seconds(2));
  if (!accepted) throw std::runtime_error(accepted.error().message);
  fd_ = opened->send_half()->half->fd();
  socket.emplace(std::move(*opened));
  peer.emplace(std::move(*accepted));
}

// Polls the bytes still waiting in the send queue every 100 ms and reports a stall once two
// readings in a row are equal and above zero; `before` starts at -1 so the first reading never
// matches. For example, readings 0, 4096, 8192, 8192 return true on the fourth. A failed ioctl
// reads as 0, and if no stall shows within `bound` the result is false.
bool UnreadStream::stalled(std::chrono::milliseconds bound) {
  const auto queued = [&] {
    int bytes = 0;
    return ::ioctl(fd_, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
  };
  const auto until = std::chrono::steady_clock::now() + bound;
  int before = -1;
  while (std::chrono::steady_clock::now() < until) {
    const int now = queued();
    // Still queued and no longer moving: the peer's window is shut.
    if (now > 0 && now == before) return true;
    before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The picture is a fixed 128×128; `planes` own the pixel memory the x265 picture points into, and
// `frame` drives both the presentation timestamps and the moving pattern.
struct HevcEncoder::Impl {
  static constexpr int kSize = 128;
  x265_param* param = nullptr;
  x265_encoder* encoder = nullptr;
  x265_picture* picture = nullptr;
  std::vector<std::uint8_t> planes[3];
  int frame = 0;
};

// The ultrafast preset with zerolatency tuning and a single frame thread make each encode call
// return its own frame. keyframeMax of 1000 is far beyond any test's frame count, so key frames
// come only from the first frame or from forcing one. With bRepeatHeaders off, frames carry no
// parameter sets, which is why the tests put the output of parameter_sets at the front of a
// stream.
HevcEncoder::HevcEncoder() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.param = x265_param_alloc();
  x265_param_default_preset(m.param, "ultrafast", "zerolatency");
  m.param->sourceWidth = Impl::kSize;
  m.param->sourceHeight = Impl::kSize;
  m.param->fpsNum = 30;
  m.param->fpsDenom = 1;
  m.param->internalCsp = X265_CSP_I420;
  m.param->keyframeMax = 1000;
  m.param->bRepeatHeaders = 0;
  m.param->logLevel = X265_LOG_NONE;
  m.param->frameNumThreads = 1;
  m.encoder = x265_encoder_open(m.param);
  if (!m.encoder) throw std::runtime_error("x265_encoder_open");
  m.picture = x265_picture_alloc();
  x265_picture_init(m.param, m.picture);
  // I420 halves both chroma dimensions, so each chroma plane is 64×64 = 4096 bytes with a 64-byte
  // stride, filled with the neutral value 128; only the luma plane changes between frames.
  m.planes[0].resize(Impl::kSize * Impl::kSize);
  m.planes[1].resize(Impl::kSize * Impl::kSize / 4, 128);
  m.planes[2].resize(Impl::kSize * Impl::kSize / 4, 128);
  for (int i = 0; i < 3; ++i) {
    m.picture->planes[i] = m.planes[i].data();
    m.picture->stride[i] = i == 0 ? Impl::kSize : Impl::kSize / 2;
  }
}

// Frees the picture, encoder and parameters in the reverse order they were allocated.
HevcEncoder::~HevcEncoder() {
  x265_picture_free(impl_->picture);
  x265_encoder_close(impl_->encoder);
  x265_param_free(impl_->param);
}

Bytes HevcEncoder::parameter_sets() {
  x265_nal* nals = nullptr;
  std::uint32_t count = 0;
  if (x265_encoder_headers(impl_->encoder, &nals, &count) < 0) {
    throw std::runtime_error("x265_encoder_headers");
  }
  Bytes out;
  for (std::uint32_t i = 0; i < count; ++i) {
    out.insert(out.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
  }
  return out;
}

// Each luma pixel is x + y + 4·frame truncated to a byte, so the pattern shifts on every call; at
// frame 2 the pixel (3, 5) is 3 + 5 + 8 = 16. The IDR flag returned comes from the encoded
// picture's slice type, not from the request. Empty output throws, because the tests expect one
// frame out for each frame in.
std::pair<Bytes, bool> HevcEncoder::encode(bool force_idr) {
  Impl& m = *impl_;
  for (int y = 0; y < Impl::kSize; ++y) {
    for (int x = 0; x < Impl::kSize; ++x) {
      m.planes[0][y * Impl::kSize + x] = static_cast<std::uint8_t>(x + y + 4 * m.frame);
    }
  }
  m.picture->pts = m.frame++;
  m.picture->sliceType = force_idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
  x265_nal* nals = nullptr;
  std::uint32_t count = 0;
  x265_picture out;
  x265_picture_init(m.param, &out);
  if (x265_encoder_encode(m.encoder, &nals, &count, m.picture, &out) < 0) {
    throw std::runtime_error("x265_encoder_encode");
  }
  Bytes bytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    bytes.insert(bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
  }
  if (bytes.empty()) throw std::runtime_error("x265 held a frame back");
  return {bytes, IS_X265_TYPE_I(out.sliceType) && out.sliceType == X265_TYPE_IDR};
}

// Returns -1 if the decoder fails to open or any send or receive fails. Every object is still
// freed on that path, because the parse loop is skipped and the cleanup runs in all cases.
int decode_hevc_frames(const Bytes& stream) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int frames = 0;
  bool failed = avcodec_open2(ctx, codec, nullptr) < 0;
  // Pulls decoded pictures until the decoder needs more input (EAGAIN) or is fully drained (EOF);
  // any other error marks the whole decode as failed.
  auto drain = [&] {
    for (;;) {
      const int r = avcodec_receive_frame(ctx, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        failed = true;
        return;
      }
      ++frames;
    }
  };
  auto submit = [&](AVPacket* p) {
    if (avcodec_send_packet(ctx, p) < 0) failed = true;
    drain();
  };
  // The parser wants the input padded.
  Bytes padded(stream);
  // The zero padding libavcodec requires lies past `left`, so the parser never consumes it as
  // stream data.
  padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const std::uint8_t* data = padded.data();
  int left = static_cast<int>(stream.size());
  // Each parse call consumes `used` bytes and emits a packet only once it has found a whole frame;
  // until then, packet->size stays 0 and nothing is sent.
  while (!failed && left > 0) {
    const int used = av_parser_parse2(parser, ctx, &packet->data, &packet->size, data, left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    data += used;
    left -= used;
    if (packet->size > 0) submit(packet);
  }
  // A parse with no input flushes the frame the parser still buffers. Sending a null packet then
  // puts the decoder into draining, so the last pictures come out before EOF.
  if (!failed) {
    av_parser_parse2(parser, ctx, &packet->data, &packet->size, nullptr, 0, AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    if (packet->size > 0) submit(packet);
    submit(nullptr);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return failed ? -1 : frames;
}

}  // namespace quor::server_core::testing
