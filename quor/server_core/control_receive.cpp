#include <pthread.h>

#include <cmath>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/events/json_read.h"
#include "quor/events/session_log.h"
#include "quor/server_core/receive.h"

namespace quor::server_core {

namespace {

constexpr std::string_view kLogTarget = "quor_server_core::connection";
constexpr std::chrono::milliseconds kReceiveLimit{500};

void log_line(common::LogLevel level, std::string_view message) {
  if (common::level_enabled(level)) common::log(level, kLogTarget, message);
}

// A line the client decides by what it sends: thinned by client and text within the budget of
// connected clients, so that a client that floods cannot fill the log.
void log_client_line(common::LogLevel level, const std::string& hostname, std::string line) {
  common::log_peer_line(common::PeerSource::Client, level, hostname, std::move(line));
}

std::string_view severity_name(common::LogSeverity severity) {
  switch (severity) {
    case common::LogSeverity::Error:
      return "Error";
    case common::LogSeverity::Warning:
      return "Warning";
    case common::LogSeverity::Info:
      return "Info";
    case common::LogSeverity::Debug:
      return "Debug";
  }
  return "Info";
}

// Shortest form that reads back to the same float, as the size line shows it ("[2, 2]").
std::string float_text(float v) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << v;
  return out.str();
}

class ControlReceiver {
 public:
  explicit ControlReceiver(ControlReceiveStart& start) : s_(start) {}

  void handle(const common::ClientControlPacket& packet) {
    std::visit([this](const auto& p) { on(p); }, packet);
  }

 private:
  ConnectionContext& ctx() { return *s_.context; }

  void on(const common::PlayspaceSize& p) {
    if (s_.tracking_ref_only) return;
    auto settings = ctx().session_store.read();
    const auto& headset = settings->settings.headset;
    {
      auto tracking = ctx().tracking.write();
      if (auto origin =
              recentering_origin(tracking->latest_head_pose, headset.position_recentering_mode,
                                 headset.rotation_recentering_mode)) {
        tracking->recentering_origin = *origin;
      }
    }
    auto [width, height] = p.size.value_or(std::pair{2.0f, 2.0f});
    const float area = width * height;
    const std::string size_text = "[" + float_text(width) + ", " + float_text(height) + "]";
    if (std::isfinite(area) && area > 0) {
      log_client_line(common::LogLevel::Info, s_.hostname,
                      "Received new playspace with size: " + size_text);
    } else {
      log_client_line(common::LogLevel::Warn, s_.hostname,
                      "Received invalid playspace size: " + size_text);
      width = height = 2.0f;
    }
    ctx().events.send(core_event::PlayspaceSync{width, height});
  }

  // The configuration is copied and sent with `decoder_config` released: every client's request,
  // every new recording and the encoder's next parameter sets take that lock, and a client that
  // does not read its control connection must keep none of them waiting for its send.
  void on(const common::KeyframeRequest&) {
    std::optional<DecoderConfig> config = *ctx().decoder_config.lock();
    if (config) {
      const common::ServerControlMessage message = common::DecoderConfig{
          static_cast<common::CodecType>(config->codec), std::move(config->config_nals)};
      (void)s_.control_sender->send(common::encode(message));
    }
    ctx().events.send(core_event::RequestIdr{});
  }

  void on(const common::Signal2&) {}
  void on(const common::Signal3&) {}
  void on(const common::ReservedBuffer&) {}

  void on(const common::ViewsConfig& v) {
    core_event::ViewParams params;
    params.view_poses[0].position = {-v.ipd_m / 2, 0, 0};
    params.view_poses[1].position = {v.ipd_m / 2, 0, 0};
    params.fovs = v.fov;
    ctx().events.send(params);
  }

  void on(const common::Battery& b) {
    ctx().events.send(core_event::Battery{b.device_id, b.gauge_value, b.plugged});
    auto statistics = ctx().statistics.write();
    if (*statistics) (*statistics)->report_battery(b.device_id, b.gauge_value, b.plugged);
  }

  void on(const common::VideoError&) {
    {
      auto statistics = ctx().statistics.write();
      if (*statistics) (*statistics)->report_packet_lost();
    }
    ctx().events.send(core_event::RequestIdr{});
  }

  void on(const common::Buttons& b) {
    auto settings = ctx().session_store.read();
    if (settings->settings.extra.logging.log_button_presses) {
      events::emit_event(events::Buttons{input::name_button_entries(b.entries)});
    }
    if (!s_.button_mapping) return;
    auto mapped = input::map_button_entries(*s_.button_mapping, b.entries);
    if (!mapped.empty()) ctx().events.send(core_event::Buttons{std::move(mapped)});
  }

  void on(const common::InteractionProfile& p) {
    const input::InteractionProfileInfo* profile = input::find_interaction_profile(p.profile_id);
    rebuild_mapping(profile ? &profile->inputs : nullptr);
  }

  void on(const common::Log& l) {
    // The client's text stays on this one line, so it cannot pass for lines of the server's own,
    // and is cut, so a frame of megabytes cannot fill the session log.
    log_client_line(common::LogLevel::Info, s_.hostname,
                    "Client " + common::peer_log_text(s_.hostname) + ": [" +
                        std::string(severity_name(l.level)) + "] " +
                        common::peer_log_text(l.message));
  }

  void on(const common::Reserved& r) {
    events::ReservedClientControlPacket reserved;
    try {
      reserved = events::read_reserved_client_packet(r.text);
    } catch (const std::exception& e) {
      log_client_line(common::LogLevel::Info, s_.hostname,
                      events::reserved_packet_failure_message(e.what(), r.text));
      return;
    }
    rebuild_mapping(&reserved.input_ids);
  }

  void rebuild_mapping(const common::PathIdSet* inputs) {
    auto settings = ctx().session_store.read();
    s_.button_mapping = input::rebuilt_button_mapping(
        settings->settings.headset.controllers.content(), s_.controllers_emulation_mode, inputs);
  }

  ControlReceiveStart& s_;
};

}  // namespace

void fill_control_receive_settings(ControlReceiveStart& start, const session::Settings& settings) {
  start.tracking_ref_only = settings.headset.tracking_ref_only;
  if (const auto* controllers = settings.headset.controllers.content()) {
    start.controllers_emulation_mode = input::clone_controllers_emulation_mode(*controllers);
    start.button_mapping = input::button_mapping_for_client(*controllers);
  } else {
    start.controllers_emulation_mode.reset();
    start.button_mapping.reset();
  }
}

void control_receive_thread(ControlReceiveStart start) {
  pthread_setname_np(pthread_self(), "quor-control-rx");
  ControlReceiver handler(start);
  auto deadline = start.context->now() + kControlSilenceLimit;
  std::optional<std::string> cause;
  while (start.is_streaming()) {
    auto received = sockets::control_recv(start.receiver, kReceiveLimit);
    if (!received) {
      if (sockets::is_frame_over_limit(received.error())) {
        // The client chooses to send it, again under each new name: its line is thinned.
        log_client_line(common::LogLevel::Info, start.hostname,
                        "Client disconnected. Cause: " + received.error().message);
        break;
      }
      if (!received.error().is_try_again()) {
        cause = "Client disconnected. Cause: " + received.error().message;
        break;
      }
      if (start.context->now() > deadline) {
        cause = "Client disconnected. Timeout";
        break;
      }
      continue;
    }
    // Before the packet is handled: handling it may hold this thread up, and the watchdog then
    // ends the session once the client has been silent for the limit.
    if (start.silence) start.silence->packet_arrived();
    // A frame that does not decode is a failed receive: the client and the server no longer
    // agree on the protocol, so the connection ends like any other receive failure.
    common::ClientControlPacket packet;
    try {
      packet = common::decode_client_control_packet(*received);
    } catch (const common::WireError& e) {
      cause = std::string("Client disconnected. Cause: ") + e.what();
      break;
    }
    handler.handle(packet);
    deadline = start.context->now() + kControlSilenceLimit;
  }
  // Also when the client left `Streaming`: the pipeline then already knows, and a wake costs
  // nothing.
  if (start.disconnect_notifier->notify() && cause) log_line(common::LogLevel::Info, *cause);
}

}  // namespace quor::server_core
