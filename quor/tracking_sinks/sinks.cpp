/*
 * Opens UDP sockets and serializes tracking data onto them in three forms. VMC bone messages and
 * VRChat-style OSC tracker positions and eye angles are built with liblo. For the face-tracking
 * bridge, a datagram of eight-byte tags each followed by little-endian floats is built by hand.
 * open_tracking_sinks reads the headset settings and creates each configured sink, and each sink
 * owns a connected socket. The per-frame send functions look up devices in static tables, convert
 * coordinates, and fire datagrams without waiting for or checking replies.
 */
#include <arpa/inet.h>
#include <lo/lo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>

#include "quor/tracking_sinks/tracking_sinks.h"

namespace quor::tracking_sinks {

namespace {

using common::Quat;
using common::Vec3;
using input::Device;

SinkError system_error(std::string_view what) {
  // Must be called straight after the failing call, while errno still describes it. In
  // open_connected, the return value is built before the local socket's destructor runs close.
  return SinkError{std::string(what) + ": " + std::strerror(errno)};
}

// A UDP socket bound to `local` and connected to `remote` (both IPv4).
common::Result<UdpSocket, SinkError> open_connected(const sockaddr_in& local,
                                                    const sockaddr* remote, socklen_t remote_len) {
  // Binding fixes the source address and port; connecting fixes the destination, so that send()
  // needs no address. On failure the socket is closed when it goes out of scope.
  UdpSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!socket.is_open()) return system_error("socket");
  const int fd = socket.fd();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return system_error("bind");
  }
  if (::connect(fd, remote, remote_len) != 0) return system_error("connect");
  return socket;
}

// Port and address are stored in network byte order, as sockaddr_in requires.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One OSC message (address, then strings and floats in the order given) alone in a datagram.
class OscMessage {
 public:
  // Owns the liblo message and frees it once, which is why copying is deleted. The OSC address is
  // supplied only at send time.
  OscMessage() : message_(lo_message_new()) {}
  ~OscMessage() { lo_message_free(message_); }
  OscMessage(const OscMessage&) = delete;
  OscMessage& operator=(const OscMessage&) = delete;
  OscMessage& add(float v) {
    lo_message_add_float(message_, v);
    return *this;
  }
  OscMessage& add(const char* s) {
    lo_message_add_string(message_, s);
    return *this;
  }
  void send(const UdpSocket& socket, const char* path) {
    const std::size_t length = lo_message_length(message_, path);
    bytes_.resize(length);
    std::size_t written = length;
    // The serialized buffer is sized from lo_message_length. If serialization fails, nothing is
    // sent.
    if (!lo_message_serialise(message_, path, bytes_.data(), &written)) return;
    socket.send({bytes_.data(), written});
  }

 private:
  lo_message message_;
  std::vector<std::uint8_t> bytes_;
};

// Correction on the right, then z and w negated; the position is never changed.
Quat vmc_orientation(const Quat& q, const Quat* correction, bool orientation_correction) {
  // With correction off, the orientation passes through untouched and any correction is ignored.
  if (!orientation_correction) return q;
  Quat r = q;
  if (correction) {
    const Quat& c = *correction;
    // Hamilton product q·c. Example: with no correction and the identity {0,0,0,1}, the result is
    // {0,0,0,-1}.
    r = {q.w * c.x + q.x * c.w + q.y * c.z - q.z * c.y,
         q.w * c.y - q.x * c.z + q.y * c.w + q.z * c.x,
         q.w * c.z + q.x * c.y - q.y * c.x + q.z * c.w,
         q.w * c.w - q.x * c.x - q.y * c.y - q.z * c.z};
  }
  return {r.x, r.y, -r.z, -r.w};
}

void send_bone(const UdpSocket& socket, const char* bone, const common::Pose& pose,
               const Quat* correction, bool orientation_correction) {
  const Quat q = vmc_orientation(pose.orientation, correction, orientation_correction);
  OscMessage message;
  // The payload is the bone name, then position x, y, z, then orientation x, y, z, w.
  message.add(bone)
      .add(pose.position.x)
      .add(pose.position.y)
      .add(pose.position.z)
      .add(q.x)
      .add(q.y)
      .add(q.z)
      .add(q.w);
  message.send(socket, "/VMC/Ext/Bone/Pos");
}

struct VmcBone {
  const char* bone;
  // Absent means the orientation gets only the sign change in vmc_orientation.
  std::optional<Quat> correction;
};

// Function-local statics: built once, safely, on first use from any thread. Never destroyed: the
// tracking thread may use them while a host ends the process with exit().
const std::map<std::uint64_t, VmcBone>& vmc_bone_table() {
  // Devices missing from this table have no VMC bone and are skipped.
  static const std::map<std::uint64_t, VmcBone>& table = *new std::map<std::uint64_t, VmcBone>([] {
    auto id = input::device_path_id;
    std::map<std::uint64_t, VmcBone> t;
    t[id(Device::Head)] = {"Head", std::nullopt};
    t[id(Device::BodyChest)] = {"Chest", Quat{-0.49627f, 0.49516f, -0.43469f, -0.56531f}};
    t[id(Device::BodyWaist)] = {"Hips", Quat{-0.49274f, 0.49568f, -0.42416f, -0.57584f}};
    t[id(Device::HandLeft)] = {"LeftHand", Quat{-0.03538f, 0.25483f, 0, -0.96634f}};
    t[id(Device::HandRight)] = {"RightHand", Quat{-0.05859f, -0.20524f, 0, 0.97696f}};
    t[id(Device::BodyLeftElbow)] = {"LeftLowerArm", std::nullopt};
    t[id(Device::BodyRightElbow)] = {"RightLowerArm", Quat{-0.63465f, -0.11567f, 0, 0.7641f}};
    t[id(Device::BodyLeftKnee)] = {"LeftLowerLeg", Quat{0.51049f, 0.47862f, 0.42815f, -0.57185f}};
    t[id(Device::BodyRightKnee)] = {"RightLowerLeg",
                                    Quat{-0.52823f, 0.45434f, -0.5853f, -0.4147f}};
    t[id(Device::BodyLeftFoot)] = {"LeftFoot", Quat{-0.59103f, 0.38818f, 0, -0.70711f}};
    t[id(Device::BodyRightFoot)] = {"RightFoot", Quat{0.70228f, -0.08246f, 0.70711f, 0}};
    return t;
  }());
  return table;
}

const std::map<std::uint64_t, const char*>& body_tracker_addresses() {
  // Carries position only. Hands are not listed, so hand motions are never sent as body trackers.
  static const auto& table = *new std::map<std::uint64_t, const char*>([] {
    auto id = input::device_path_id;
    return std::map<std::uint64_t, const char*>{
        {id(Device::Head), "/tracking/trackers/head/position"},
        {id(Device::BodyChest), "/tracking/trackers/1/position"},
        {id(Device::BodyWaist), "/tracking/trackers/2/position"},
        {id(Device::BodyLeftElbow), "/tracking/trackers/3/position"},
        {id(Device::BodyRightElbow), "/tracking/trackers/4/position"},
        {id(Device::BodyLeftKnee), "/tracking/trackers/5/position"},
        {id(Device::BodyLeftFoot), "/tracking/trackers/6/position"},
        {id(Device::BodyRightKnee), "/tracking/trackers/7/position"},
        {id(Device::BodyRightFoot), "/tracking/trackers/8/position"},
    };
  }());
  return table;
}

// Pitch (about X) and yaw (about Y) of R = Rx(a)·Ry(b)·Rz(c), in degrees with the sign inverted.
std::pair<float, float> gaze_pitch_yaw(const Quat& q) {
  const float pitch = std::atan2(2 * (q.w * q.x - q.y * q.z), 1 - 2 * (q.x * q.x + q.y * q.y));
  // The clamp keeps asin in its domain when rounding pushes the argument just past ±1, which would
  // otherwise give NaN.
  const float yaw = std::asin(std::clamp(2 * (q.x * q.z + q.w * q.y), -1.0f, 1.0f));
  // -57.295776 is -180/π: radians to degrees with the sign flipped.
  return {pitch * -57.295776f, yaw * -57.295776f};
}

void append_section(std::vector<std::uint8_t>& out, const char (&tag)[9],
                    std::span<const float> values) {
  // The tag's ninth char is the literal's terminator and is not written.
  out.insert(out.end(), tag, tag + 8);
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    // Writes bytes least significant first whatever the host's byte order. Example: 1.0f (bits
    // 0x3F800000) becomes 00 00 80 3F.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

void send_vrcft(FaceTrackingSink& sink, const FaceData& face) {
  auto& out = sink.buffer;
  // The buffer lives in the sink, so clearing it keeps its capacity between frames.
  out.clear();
  const auto& [left, right] = face.eye_gazes;
  if (left && right) {
    const Quat& l = left->orientation;
    const Quat& r = right->orientation;
    const float values[] = {l.x, l.y, l.z, l.w, r.x, r.y, r.z, r.w};
    append_section(out, "EyesQuat", values);
  } else if (left) {
    const Quat& l = left->orientation;
    const float values[] = {l.x, l.y, l.z, l.w};
    append_section(out, "CombQuat", values);
  }
  if (const auto& w = face.fb_face_expression) {
    // The explicit \0 pads a seven-letter tag to eight bytes. Weight lists of lengths other than
    // 70 or 52 are not written.
    if (w->size() == 70) append_section(out, "Face2Fb\0", *w);
    if (w->size() == 52) append_section(out, "FacePico", *w);
  }
  if (face.htc_eye_expression) append_section(out, "EyesHtc\0", *face.htc_eye_expression);
  if (face.htc_lip_expression) append_section(out, "LipHtc\0\0", *face.htc_lip_expression);
  // Sent as one datagram even when no section was appended.
  sink.socket.send(out);
}

void send_eye_osc(const FaceTrackingSink& sink, const FaceData& face) {
  const auto& [left, right] = face.eye_gazes;
  if (left && right) {
    const auto [lp, ly] = gaze_pitch_yaw(left->orientation);
    const auto [rp, ry] = gaze_pitch_yaw(right->orientation);
    OscMessage m;
    m.add(lp).add(ly).add(rp).add(ry);
    m.send(sink.socket, "/tracking/eye/LeftRightPitchYaw");
  } else if (left || right) {
    const auto [p, y] = gaze_pitch_yaw((left ? left : right)->orientation);
    OscMessage m;
    m.add(p).add(y);
    m.send(sink.socket, "/tracking/eye/CenterPitchYaw");
  }
  std::optional<float> closed;
  const auto& fb = face.fb_face_expression;
  const auto& htc = face.htc_eye_expression;
  // The sources are tried in a fixed order: a 70-weight list, then the eye list, then a 52-weight
  // list. Each gives the average of two weights.
  if (fb && fb->size() == 70) {
    closed = ((*fb)[12] + (*fb)[13]) * 0.5f;
  } else if (htc && htc->size() >= 3) {
    // A shorter list lacks the two eyelid weights; it gives no value rather than a bad read.
    closed = ((*htc)[0] + (*htc)[2]) * 0.5f;
  } else if (fb && fb->size() == 52) {
    closed = ((*fb)[28] + (*fb)[38]) * 0.5f;
  }
  // Without a usable source, no eyes-closed message is sent.
  if (closed) {
    OscMessage m;
    m.add(*closed);
    m.send(sink.socket, "/tracking/eye/EyesClosedAmount");
  }
}

}  // namespace

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // The self-check keeps a self-move from closing the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::send(std::span<const std::uint8_t> bytes) const {
  if (fd_ < 0) return;
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
  [[maybe_unused]] const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

common::Result<VmcSink, SinkError> vmc_sink_new(const session::VMCConfig& config) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(config.port);
  // Only IPv4 datagram addresses are requested, matching the AF_INET socket open_connected
  // creates.
  if (const int rc = ::getaddrinfo(config.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return SinkError{config.host + ":" + port + ": " + ::gai_strerror(rc)};
  }
  sockaddr_in any{};
  // Port 0 and a zeroed address let the system choose the local address and port.
  any.sin_family = AF_INET;
  SinkError last{"no address for " + config.host};
  for (addrinfo* a = found; a; a = a->ai_next) {
    auto socket = open_connected(any, a->ai_addr, a->ai_addrlen);
    if (socket) {
      ::freeaddrinfo(found);
      return VmcSink{std::move(socket.value())};
    }
    last = socket.error();
  }
  ::freeaddrinfo(found);
  // Holds the error from the last address tried. The "no address" message is only returned when
  // the list had no entries.
  return last;
}

void vmc_send_device_motions(VmcSink& sink,
                             std::span<const std::pair<std::uint64_t, DeviceMotion>> motions,
                             bool orientation_correction) {
  const auto& table = vmc_bone_table();
  for (const auto& [id, motion] : motions) {
    const auto row = table.find(id);
    if (row == table.end()) continue;
    // Points into the never-destroyed table, so it stays valid for the call.
    const Quat* correction = row->second.correction ? &*row->second.correction : nullptr;
    send_bone(sink.socket, row->second.bone, motion.pose, correction, orientation_correction);
  }
}

void vmc_send_hand_skeleton(VmcSink& sink, std::size_t hand, const HandSkeleton& skeleton,
                            bool orientation_correction) {
  static constexpr Quat kLeft{-0.03566f, 0.25481f, 0, -0.96633f};
  static constexpr Quat kRight{-0.0588f, -0.20574f, 0, 0.97684f};
  // Joint 0 of the skeleton is sent as the hand bone. Any hand other than 0 counts as right.
  send_bone(sink.socket, hand == 0 ? "LeftHand" : "RightHand", skeleton[0],
            hand == 0 ? &kLeft : &kRight, orientation_correction);
}

common::Result<BodyTrackingSink, SinkError> body_sink_new(BodySinkKind kind, std::uint16_t port,
                                                          std::uint16_t osc_local_port) {
  BodyTrackingSink sink{kind, port, {}};
  // A FakeViveTracker sink keeps a closed socket, and body_sink_send_trackers then does nothing.
  if (kind == BodySinkKind::VrchatBodyOsc) {
    const sockaddr_in remote = loopback(port);
    auto socket = open_connected(loopback(osc_local_port),
                                 reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    if (!socket) return socket.error();
    sink.socket = std::move(socket.value());
  }
  return sink;
}

void body_sink_send_trackers(BodyTrackingSink& sink,
                             std::span<const std::pair<std::uint64_t, DeviceMotion>> motions) {
  if (!sink.socket.is_open()) return;
  const auto& table = body_tracker_addresses();
  for (const auto& [id, motion] : motions) {
    const auto row = table.find(id);
    if (row == table.end()) continue;
    const Vec3& p = motion.pose.position;
    OscMessage m;
    // z is negated; x and y pass as they are.
    m.add(p.x).add(p.y).add(-p.z);
    m.send(sink.socket, row->second);
  }
}

common::Result<FaceTrackingSink, SinkError> face_sink_new(FaceSinkKind kind, std::uint16_t port,
                                                          std::uint16_t osc_local_port) {
  // For the face-tracking bridge, the `port` argument is ignored.
  const std::uint16_t target = kind == FaceSinkKind::VrcFaceTracking ? kVrcFaceTrackingPort : port;
  const sockaddr_in remote = loopback(target);
  // Both face kinds are bound to osc_local_port on loopback and send to loopback only.
  auto socket = open_connected(loopback(osc_local_port),
                               reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
  if (!socket) return socket.error();
  return FaceTrackingSink{kind, target, std::move(socket.value()), {}};
}

void face_sink_send(FaceTrackingSink& sink, const FaceData& face) {
  if (sink.kind == FaceSinkKind::VrcFaceTracking) {
    send_vrcft(sink, face);
  } else {
    send_eye_osc(sink, face);
  }
}

TrackingSinks open_tracking_sinks(const session::HeadsetConfig& headset,
                                  std::uint16_t osc_local_port) {
  TrackingSinks sinks;
  if (const auto* face = headset.face_tracking.content()) {
    // If the sink setting holds an OscPort, the OSC kind with that port is chosen. Anything else
    // selects the other kind with port 0, which its constructor does not use.
    const auto* osc = std::get_if<session::OscPort>(&face->sink.value);
    auto sink = face_sink_new(osc ? FaceSinkKind::VrchatEyeOsc : FaceSinkKind::VrcFaceTracking,
                              osc ? osc->port : 0, osc_local_port);
    if (sink) sinks.face = std::move(sink.value());
  }
  if (const auto* body = headset.body_tracking.content()) {
    const auto* osc = std::get_if<session::OscPort>(&body->sink.value);
    auto sink = body_sink_new(osc ? BodySinkKind::VrchatBodyOsc : BodySinkKind::FakeViveTracker,
                              osc ? osc->port : 0, osc_local_port);
    if (sink) sinks.body = std::move(sink.value());
  }
  if (const auto* vmc = headset.vmc.content()) {
    auto sink = vmc_sink_new(*vmc);
    if (sink) sinks.vmc = std::move(sink.value());
  }
  return sinks;
}

}  // namespace quor::tracking_sinks
