#include "quor/server_core/video.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quor/common/logging.h"
#include "quor/common/packets.h"
#include "quor/server_core/core.h"
#include "quor/events/session_log.h"
#include "quor/input/input.h"

namespace quor::server_core {

namespace {

using common::LogLevel;

constexpr std::string_view kTarget = "quor_server_core";
// Past this many "-<n>" names in one second something else is filling the folder.
constexpr int kMaxRecordingNameAttempts = 1000;

std::atomic<bool> g_waiting_for_idr{true};

struct RollingStart {
  std::mutex mutex;
  std::optional<Instant> started;  // taken at the first rolling check
};
RollingStart& rolling_start() {
  static RollingStart state;
  return state;
}

void set_waiting(bool waiting) {
  g_waiting_for_idr.store(waiting, std::memory_order_release);
}

const char* recording_extension(session::CodecType codec) {
  switch (codec) {
    case session::CodecType::H264:
      return "h264";
    case session::CodecType::Hevc:
      return "h265";
    case session::CodecType::AV1:
      return "av1";
  }
  return "h265";
}

std::string local_time_text() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%F.%H-%M-%S", &local);
  return text;
}

// The open recording keeps taking frames after a failed write (a full disk may clear up).
void write_to_recording(std::ofstream& file, const std::vector<std::uint8_t>& bytes) {
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  file.flush();
  file.clear();
}

void write_to_recording(std::optional<std::ofstream>& file, const std::vector<std::uint8_t>& bytes) {
  if (file) write_to_recording(*file, bytes);
}

void send_to_mirror(ConnectionContext& context, const std::vector<std::uint8_t>& bytes) {
  auto mirror = context.video_mirror_sender.lock();
  if (!*mirror || !**mirror) return;
  try {
    (**mirror)(bytes);
  } catch (const std::exception&) {
    // A mirror that cannot take the copy only misses it.
  }
}

// What `send_video_nal` needs from the settings, read before it locks `video_sender`.
struct FrameSettings {
  bool avoid_video_glitching = false;
  std::optional<std::uint64_t> rolling_duration_s;  // absent: no rolling recordings
  session::CodecType codec = session::CodecType::Hevc;
};

FrameSettings frame_settings(ConnectionContext& context) {
  auto store = context.session_store.read();
  const session::Settings& s = store->settings;
  FrameSettings out;
  out.avoid_video_glitching = s.connection.avoid_video_glitching;
  // A zero duration would start a file on every key frame: it means no rolling.
  if (const auto* rolling = s.extra.capture.rolling_video_files.content();
      rolling && rolling->duration_s > 0) {
    out.rolling_duration_s = rolling->duration_s;
  }
  out.codec = s.video.preferred_codec;
  return out;
}

// A recording someone on the network asked for fails as that requester's line (thinned, kept
// from the crash log): they can ask again and again.
void recording_failed(std::optional<RecordingRequester> requester, const std::string& text) {
  if (requester) {
    common::log_peer_error(requester->peer, text, requester->this_machine);
  } else {
    common::log(LogLevel::Error, kTarget, text);
  }
}

void start_recording(ConnectionContext& context, session::CodecType codec,
                     std::optional<RecordingRequester> requester = std::nullopt) {
  const common::Layout* layout = server_io::filesystem_layout();
  if (!layout) {
    recording_failed(requester,
                     "Failed to record video on disk: the filesystem layout is not known yet");
    return;
  }
  std::string error;
  std::optional<std::filesystem::path> path =
      create_recording_file(layout->log_dir, local_time_text(), codec, error);
  std::ofstream file;
  if (path) {
    // The file was just created empty by us; opening it for update does not truncate it.
    file.open(*path, std::ios::binary | std::ios::in | std::ios::out);
    if (!file) error = "cannot open " + path->string();
  }
  if (!path || !file) {
    recording_failed(requester, "Failed to record video on disk: " + error);
    return;
  }
  // Copied, so that the file is written with `decoder_config` released: every key-frame request
  // and every other recording waits for it.
  std::optional<DecoderConfig> config = *context.decoder_config.lock();
  if (config) write_to_recording(file, config->config_nals);
  {
    auto recording = context.video_recording_file.lock();
    *recording = std::move(file);
  }
  context.events.send(core_event::RequestIdr{});
}

// Unknown ids read as the dashboard shows unknown buttons: "0x" hex right-aligned to 16.
std::string device_path_text(std::uint64_t id) {
  if (const std::string* path = input::find_device_path(id)) return *path;
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(id));
  char aligned[24];
  std::snprintf(aligned, sizeof aligned, "%16s", hex);
  return std::string("Unknown (ID: ") + aligned + ")";
}

// Negative and non-finite lengths are no minimum; absurd ones stop at about 31,000 years.
Duration seconds_duration(float seconds) {
  constexpr float kLongest = 1e12f;
  if (!std::isfinite(seconds) || seconds <= 0) return {};
  seconds = std::min(seconds, kLongest);
  const double whole = std::floor(static_cast<double>(seconds));
  return {static_cast<std::uint64_t>(whole),
          static_cast<std::uint32_t>((static_cast<double>(seconds) - whole) * 1e9)};
}

bool longer(const Duration& a, const Duration& b) {
  return a.secs != b.secs ? a.secs > b.secs : a.nanos > b.nanos;
}

}  // namespace

ClientSenders::Id ClientSenders::add(std::string hostname, BoundedSender<VideoPacket> video,
                                     BoundedSender<common::HapticsPacket> vibrations) {
  const Id id = next_id_++;
  entries_.push_back(Entry{id, std::move(hostname), std::move(video), std::move(vibrations)});
  holder_ = id;
  return id;
}

bool ClientSenders::remove(
    Id id, const std::function<bool(const std::string& hostname)>& still_streaming) {
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
  if (holder_ != id) return false;
  holder_.reset();
  for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
    if (still_streaming(e->hostname)) {
      holder_ = e->id;
      return true;
    }
  }
  return false;
}

ClientSenders::Entry* ClientSenders::holder() {
  if (!holder_) return nullptr;
  for (auto& e : entries_) {
    if (e.id == *holder_) return &e;
  }
  return nullptr;
}

BoundedSender<VideoPacket>* ClientSenders::picture() {
  Entry* e = holder();
  return e ? &e->video : nullptr;
}

std::string_view ClientSenders::picture_hostname() {
  Entry* e = holder();
  return e ? std::string_view(e->hostname) : std::string_view();
}

TrySend ClientSenders::vibrate(const common::HapticsPacket& packet) {
  Entry* e = holder();
  if (!e) return TrySend::Disconnected;
  const TrySend queued = e->vibrations.try_send(packet);
  // The send thread waits on the video queue; a vibration must not wait for the next frame.
  if (queued == TrySend::Sent) e->video.wake();
  return queued;
}

void remove_client_senders(
    ConnectionContext& context, ClientSenders::Id id,
    const std::function<bool(const std::string& hostname)>& still_streaming) {
  auto senders = context.video_sender.lock();
  if (!senders->remove(id, still_streaming)) return;
  // Under `video_sender`, so that no frame reaches the new holder before the wait starts.
  set_waiting(true);
  context.events.send(core_event::RequestIdr{});
}

bool waiting_for_idr() {
  return g_waiting_for_idr.load(std::memory_order_acquire);
}

void reset_video_state() {
  set_waiting(true);
  std::lock_guard lock(rolling_start().mutex);
  rolling_start().started.reset();
}

std::optional<std::filesystem::path> create_recording_file(const std::filesystem::path& folder,
                                                           std::string_view local_time,
                                                           session::CodecType codec,
                                                           std::string& error) {
  const std::string stem = "recording." + std::string(local_time);
  const std::string extension = recording_extension(codec);
  for (int n = 0; n < kMaxRecordingNameAttempts; ++n) {
    const std::string name =
        n == 0 ? stem + "." + extension : stem + "-" + std::to_string(n) + "." + extension;
    const std::filesystem::path path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) {
      error = std::string(std::strerror(errno)) + " (" + path.string() + ")";
      return std::nullopt;
    }
  }
  error = "too many recordings named " + (folder / stem).string() + "*";
  return std::nullopt;
}

void start_video_recording(ConnectionContext& context, session::CodecType codec,
                           std::optional<RecordingRequester> requester) {
  start_recording(context, codec, requester);
}

void start_video_recording(ConnectionContext& context, const session::Settings& settings,
                           std::optional<RecordingRequester> requester) {
  start_recording(context, settings.video.preferred_codec, requester);
}

// The settings are read before `video_sender` is locked, so this never waits for the session
// store while holding the video sender (the handshake takes them in the store-first order).
void send_video_nal(ConnectionContext& context, Duration target_timestamp,
                    std::vector<std::uint8_t> nal, bool is_idr) {
  const FrameSettings settings = frame_settings(context);

  auto video_senders = context.video_sender.lock();
  BoundedSender<VideoPacket>* video_sender = video_senders->picture();
  if (!video_sender) return;
  // A drop line comes with every frame while it lasts, and how long the holder keeps its queue
  // full is the holder's choice: the lines are thinned by time among that client's lines.
  const auto drop_line = [&](std::string line) {
    common::log_peer_line(common::PeerSource::Client, LogLevel::Warn,
                          video_senders->picture_hostname(), std::move(line));
  };

  if (is_idr) set_waiting(false);

  if (settings.rolling_duration_s) {
    const Instant now = context.now();
    bool start_file = false;
    {
      std::lock_guard lock(rolling_start().mutex);
      auto& started = rolling_start().started;
      if (!started) started = now;
      const auto deadline =
          *started + std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                         *settings.rolling_duration_s, std::uint64_t{1} << 40)));
      if (now > deadline) {
        context.events.send(core_event::RequestIdr{});
        if (is_idr) {
          started = now;
          start_file = true;
        }
      }
    }
    if (start_file) start_recording(context, settings.codec);
  }

  const std::uint64_t byte_count = nal.size();
  if (waiting_for_idr() && settings.avoid_video_glitching) {
    drop_line("Dropping video packet. Reason: Waiting for IDR frame");
  } else {
    send_to_mirror(context, nal);
    write_to_recording(*context.video_recording_file.lock(), nal);
    switch (video_sender->try_send(VideoPacket{std::move(nal), target_timestamp, is_idr})) {
      case TrySend::Sent:
      case TrySend::Disconnected:
        break;
      case TrySend::Full:
        set_waiting(true);
        context.events.send(core_event::RequestIdr{});
        drop_line("Dropping video packet. Reason: Can't push to network");
        break;
    }
  }

  auto statistics = context.statistics.write();
  if (!*statistics) return;
  const Nanos encoder_latency =
      (*statistics)->report_frame_encoded(target_timestamp, byte_count, context.now());
  context.bitrate.lock()->report_frame_encoded(target_timestamp, encoder_latency, byte_count);
}

void set_video_config_nals(ConnectionContext& context, std::vector<std::uint8_t> config_nals,
                           std::int32_t codec) {
  send_to_mirror(context, config_nals);
  write_to_recording(*context.video_recording_file.lock(), config_nals);
  *context.decoder_config.lock() = DecoderConfig{std::move(config_nals), codec};
}

void send_haptics(ConnectionContext& context, const HapticsRequest& request) {
  std::optional<session::HapticsConfig> haptics;
  {
    auto store = context.session_store.read();
    const session::Settings& s = store->settings;
    if (s.extra.logging.log_haptics) {
      events::emit_event(events::HapticsEvent{device_path_text(request.device_id),
                                              request.duration, request.frequency,
                                              request.amplitude});
    }
    if (const auto* controllers = s.headset.controllers.content()) {
      if (const auto* config = controllers->haptics.content()) haptics = *config;
    }
  }
  if (!haptics) return;

  common::HapticsPacket packet;
  packet.device_path_id = request.device_id;
  const Duration min_duration = seconds_duration(haptics->min_duration_s);
  packet.duration = longer(min_duration, request.duration) ? min_duration : request.duration;
  packet.frequency = request.frequency;
  packet.amplitude =
      haptics->intensity_multiplier * std::pow(request.amplitude, haptics->amplitude_curve);

  // Only queued: the holder's own video send thread sends it, so that a client whose network
  // stalls loses its own vibrations and keeps no other client's waiting. A full queue drops it.
  (void)context.video_sender.lock()->vibrate(packet);
}

void ServerCore::send_video_nal(Duration target_timestamp, std::vector<std::uint8_t> nal,
                                bool is_idr) {
  server_core::send_video_nal(*context_, target_timestamp, std::move(nal), is_idr);
}

void ServerCore::set_video_config_nals(std::vector<std::uint8_t> config_nals, std::int32_t codec) {
  server_core::set_video_config_nals(*context_, std::move(config_nals), codec);
}

void ServerCore::send_haptics(const HapticsRequest& request) {
  server_core::send_haptics(*context_, request);
}

}  // namespace quor::server_core
