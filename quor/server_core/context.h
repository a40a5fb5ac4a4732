// The state the core shares with its connection, per-client and web-server threads: one lock
// per field (taken in the order written at the top of server_core.h), the lifecycle flag the
// threads watch, the events the core sends its embedder, and the tracking histories.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "quor/common/motion.h"
#include "quor/common/packets.h"
#include "quor/server_core/bitrate.h"
#include "quor/server_core/statistics.h"
#include "quor/server_core/timing.h"
#include "quor/server_io/server_io.h"
#include "quor/sockets/sockets.h"

namespace quor::server_core {

using common::DeviceMotion;
using common::HandSkeleton;
using common::Pose;

// ---- locks ----------------------------------------------------------------------------------

// A value reachable only through a held lock.
template <class T, class Lock>
class Guarded {
 public:
  Guarded(Lock lock, T& value) : lock_(std::move(lock)), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  // For a helper that takes the guard over and releases it once done with the value.
  bool owns_lock() const { return lock_.owns_lock(); }
  void unlock() { lock_.unlock(); }

 private:
  Lock lock_;
  T* value_;
};

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded<T, std::unique_lock<std::mutex>> lock() { return {std::unique_lock(mutex_), value_}; }

 private:
  std::mutex mutex_;
  T value_;
};

template <class T>
class RwLocked {
 public:
  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded<const T, std::shared_lock<std::shared_mutex>> read() {
    return {std::shared_lock(mutex_), value_};
  }
  Guarded<T, std::unique_lock<std::shared_mutex>> write() {
    return {std::unique_lock(mutex_), value_};
  }

 private:
  std::shared_mutex mutex_;
  T value_;
};

// ---- lifecycle ------------------------------------------------------------------------------

enum class CoreLifecycle : std::uint8_t { Created, Running, ShuttingDown };

// Read by the connection and per-client threads at every turn of their loops.
class Lifecycle {
 public:
  CoreLifecycle get() const { return state_.load(std::memory_order_acquire); }
  void set(CoreLifecycle s) { state_.store(s, std::memory_order_release); }
  bool running() const { return get() == CoreLifecycle::Running; }

 private:
  std::atomic<CoreLifecycle> state_{CoreLifecycle::Created};
};

// ---- core events ----------------------------------------------------------------------------

namespace core_event {
struct ClientConnected {
  friend bool operator==(const ClientConnected&, const ClientConnected&) = default;
};
struct ClientDisconnected {
  friend bool operator==(const ClientDisconnected&, const ClientDisconnected&) = default;
};
struct Battery {
  std::uint64_t device_id = 0;  // path id
  float gauge_value = 0;        // 0 to 1
  bool is_plugged = false;
  friend bool operator==(const Battery&, const Battery&) = default;
};
struct PlayspaceSync {
  float width = 0, height = 0;
  friend bool operator==(const PlayspaceSync&, const PlayspaceSync&) = default;
};
struct ViewParams {
  std::array<Pose, 2> view_poses;  // left, right eye relative to the head
  std::array<common::Fov, 2> fovs;
  friend bool operator==(const ViewParams&, const ViewParams&) = default;
};
struct TrackingUpdated {
  Duration sample_timestamp;
  friend bool operator==(const TrackingUpdated&, const TrackingUpdated&) = default;
};
struct Buttons {
  std::vector<common::ButtonEntry> entries;
  friend bool operator==(const Buttons&, const Buttons&) = default;
};
struct RequestIdr {
  friend bool operator==(const RequestIdr&, const RequestIdr&) = default;
};
struct CaptureFrame {
  friend bool operator==(const CaptureFrame&, const CaptureFrame&) = default;
};
// Tracking received to frame presented.
struct GameRenderLatency {
  Duration latency;
  friend bool operator==(const GameRenderLatency&, const GameRenderLatency&) = default;
};
struct ShutdownSteamvr {
  friend bool operator==(const ShutdownSteamvr&, const ShutdownSteamvr&) = default;
};
struct RestartSteamvr {
  friend bool operator==(const RestartSteamvr&, const RestartSteamvr&) = default;
};
}  // namespace core_event

// What the core tells its embedder; the alternatives in their internal order.
using CoreEvent =
    std::variant<core_event::ClientConnected, core_event::ClientDisconnected, core_event::Battery,
                 core_event::PlayspaceSync, core_event::ViewParams, core_event::TrackingUpdated,
                 core_event::Buttons, core_event::RequestIdr, core_event::CaptureFrame,
                 core_event::GameRenderLatency, core_event::ShutdownSteamvr,
                 core_event::RestartSteamvr>;

// ---- channels -------------------------------------------------------------------------------

enum class TrySend { Sent, Full, Disconnected };

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;  // guarded by `mutex`
  bool receiver_alive = true;
  bool woken = false;  // guarded by `mutex`
  std::size_t capacity;
  explicit ChannelCore(std::size_t c) : capacity(c) {}
};

// The sending end of a bounded channel; copies share the channel.
template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  explicit BoundedSender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}

  // Never waits: a full queue refuses the value.
  TrySend try_send(T value) { return push(std::move(value), false); }
  // Past the capacity too; only for values whose count does not depend on the peer.
  TrySend send_unbounded(T value) { return push(std::move(value), true); }
  // Ends the receiver's current or next wait at once, empty-handed: something the receiver
  // looks at besides this channel has arrived.
  void wake() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->woken = true;
    }
    core_->ready.notify_one();
  }

 private:
  TrySend push(T value, bool ignore_capacity) {
    if (!core_) return TrySend::Disconnected;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return TrySend::Disconnected;
      if (!ignore_capacity && core_->queue.size() >= core_->capacity) return TrySend::Full;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return TrySend::Sent;
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

// The one receiving end; dropping it makes every later send fail silently.
template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  explicit BoundedReceiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  ~BoundedReceiver() { close(); }

  std::optional<T> try_recv() { return recv_for(Nanos(0)); }
  // The next value; nothing when `timeout` passed first or a sender's `wake` came.
  std::optional<T> recv_for(Nanos timeout) {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->woken; });
    core_->woken = false;
    if (core_->queue.empty()) return std::nullopt;
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return value;
  }
  // Every sending end was dropped (senders hold the channel, so none can appear again).
  bool senders_gone() const { return !core_ || core_.use_count() == 1; }

 private:
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<ChannelCore<T>>(capacity);
  return {BoundedSender<T>(core), BoundedReceiver<T>(core)};
}

// Events from every thread to the embedder. Most events follow the network's pace (tracking,
// buttons, battery), so an embedder that stops reading must not make the queue grow without
// end: past `kCapacity` those are dropped. Connection changes are always delivered.
class CoreEventSender {
 public:
  static constexpr std::size_t kCapacity = 4096;
  CoreEventSender() = default;
  explicit CoreEventSender(BoundedSender<CoreEvent> sender) : sender_(std::move(sender)) {}
  // A send whose receiver is gone, or that finds the queue full, is dropped without error.
  void send(CoreEvent event);
  std::uint64_t dropped() const { return dropped_->load(); }

 private:
  BoundedSender<CoreEvent> sender_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};
using CoreEventReceiver = BoundedReceiver<CoreEvent>;

// ---- video and codec ------------------------------------------------------------------------

// One encoded frame on its way to the client's video send thread.
struct VideoPacket {
  std::vector<std::uint8_t> payload;
  Duration timestamp;  // the statistics history's key
  bool is_idr = false;
};

struct DecoderConfig {
  std::vector<std::uint8_t> config_nals;
  std::int32_t codec = 0;
};

// The streaming clients' video queues and vibration queues, oldest client first. One client
// holds the picture and the game's vibrations at a time: a client that starts streaming takes
// them, and when the client that holds them leaves, they go back to the client that started
// streaming last among those still streaming. The others' send threads wait, idle, until the
// picture comes back to them. Lives behind the context's `video_sender`.
//
// Nothing here waits for a client's network: frames and vibrations are only queued, and each
// client's own video send thread sends them, so a client that stalls its stream loses only what
// was queued for it.
class ClientSenders {
 public:
  using Id = std::uint64_t;
  // Vibrations waiting for the client's video send thread. A few cover a burst of both hands
  // while a large frame goes out; beyond that the client is not taking them and they are dropped.
  static constexpr std::size_t kQueuedVibrations = 8;

  // A client that starts streaming: it takes the picture and the vibrations. `vibrations` is
  // the sending end of its vibration queue, which its video send thread reads beside `video`.
  Id add(std::string hostname, BoundedSender<VideoPacket> video,
         BoundedSender<common::HapticsPacket> vibrations = {});
  // Takes the client's own senders out (no other client's). When that client held the picture,
  // the newest client that `still_streaming` says streams takes it, or none; returns whether
  // another client took it.
  bool remove(Id id, const std::function<bool(const std::string& hostname)>& still_streaming);
  // The video queue of the client that holds the picture; none while no client streams.
  BoundedSender<VideoPacket>* picture();
  // The host name of that client; empty while no client streams.
  std::string_view picture_hostname();
  // Queues a vibration for the client that holds the picture and wakes its video send thread;
  // never waits. `Full` when that client has not taken the ones before it, `Disconnected`
  // without a client.
  TrySend vibrate(const common::HapticsPacket& packet);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Id id;
    std::string hostname;
    BoundedSender<VideoPacket> video;
    BoundedSender<common::HapticsPacket> vibrations;
  };
  Entry* holder();

  std::vector<Entry> entries_;
  std::optional<Id> holder_;
  Id next_id_ = 1;
};

// Receives a copy of every NAL unit and codec configuration (the dashboard's video mirror).
using VideoMirrorSender = std::function<void(const std::vector<std::uint8_t>&)>;

// ---- tracking -------------------------------------------------------------------------------

// Device motion and hand skeleton histories of the streaming client, with its play-space
// state. Lives behind the context's `tracking` lock.
class TrackingManager {
 public:
  // Devices are named by the client; past this many distinct ids new ones are not stored.
  static constexpr std::size_t kMaxDevices = 64;

  explicit TrackingManager(std::size_t history_size);

  // Newest at the front; the oldest beyond the history size is dropped.
  void store_device_motion(std::uint64_t device_id, const Duration& timestamp,
                           const DeviceMotion& motion);
  // hand 0 left, 1 right.
  void store_hand_skeleton(std::size_t hand, const Duration& timestamp, const HandSkeleton& joints);

  // The motion stored for exactly `sample_time`, else the one closest after it.
  std::optional<DeviceMotion> device_motion_at(std::uint64_t device_id,
                                               const Duration& sample_time) const;
  // Only an exact timestamp matches.
  std::optional<HandSkeleton> hand_skeleton_at(std::size_t hand, const Duration& sample_time) const;

  std::size_t history_size() const { return history_size_; }
  Pose latest_head_pose;    // identity until the first head sample
  Pose recentering_origin;  // multiplies every stored pose
  // The last face sample; its eye gazes relative to the head.
  common::FaceData face_data;

 private:
  std::size_t history_size_;
  std::map<std::uint64_t, std::deque<std::pair<Duration, DeviceMotion>>> device_motions_;
  std::array<std::deque<std::pair<Duration, HandSkeleton>>, 2> hand_skeletons_;
};

// ---- the context ----------------------------------------------------------------------------

struct ConnectionContext {
  ConnectionContext(server_io::SharedSessionStore& store, ClockFn clock, CoreEventSender events,
                    StatisticsManager statistics, BitrateManager bitrate, TrackingManager tracking);

  server_io::SharedSessionStore& session_store;
  ClockFn clock;
  CoreEventSender events;
  RwLocked<std::optional<StatisticsManager>> statistics;
  Locked<BitrateManager> bitrate;
  RwLocked<TrackingManager> tracking;
  Locked<std::optional<VideoMirrorSender>> video_mirror_sender;
  Locked<std::vector<std::thread>> handshake_threads;
  Locked<std::optional<DecoderConfig>> decoder_config;
  Locked<std::optional<std::ofstream>> video_recording_file;
  Locked<std::set<std::string>> clients_to_be_removed;
  // Each streaming client's video queue and vibration queue.
  Locked<ClientSenders> video_sender;

  Instant now() const { return clock(); }
};

}  // namespace quor::server_core
