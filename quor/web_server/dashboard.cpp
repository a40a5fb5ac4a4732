// The dashboard's requests: one `ServerRequest` per body, performed at once. The answer carries
// nothing; what a request produces reaches the dashboard as an event.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "quor/common/logging.h"
#include "quor/events/session_log.h"
#include "quor/server_core/video.h"
#include "quor/session/session.h"
#include "quor/web_server/internal.h"

namespace quor::web_server {

namespace {

using common::LogLevel;
using server_core::ConnectionContext;
namespace core_event = server_core::core_event;

LogLevel level_of(common::LogSeverity severity) {
  switch (severity) {
    case common::LogSeverity::Error:
      return LogLevel::Error;
    case common::LogSeverity::Warning:
      return LogLevel::Warn;
    case common::LogSeverity::Info:
      return LogLevel::Info;
    case common::LogSeverity::Debug:
      break;
  }
  return LogLevel::Debug;
}

void send_driver_list(const DashboardServices& services) {
  if (!services.external_drivers_list) return;
  auto folders = services.external_drivers_list();
  if (folders) events::emit_event(events::DriversList{std::move(*folders)});
}

void update_drivers(const DashboardServices& services, std::filesystem::path folder, bool add) {
  if (services.update_external_drivers) (void)services.update_external_drivers({folder}, add);
  send_driver_list(services);
}

// A host that is still connected is not removed at once: it is marked `Disconnecting` and left
// for the connection core to drop. Only a running session ever drops it, so an entry whose state
// none backs (the dashboard can set any state) is removed at once: the set of hosts to
// disconnect holds no name that nothing will take out again. Called with the session store's
// write lock held, which comes before the lock of the set of hosts to disconnect.
events::ClientListAction client_list_action(const server_io::SessionStore& store,
                                            ConnectionContext& context, const std::string& hostname,
                                            events::ClientListAction action) {
  if (!std::holds_alternative<events::client_list::RemoveEntry>(action)) return action;
  const auto entry = store.session.client_connections.find(hostname);
  if (entry == store.session.client_connections.end() ||
      entry->second.connection_state == session::ConnectionState::Disconnected ||
      !store.session_running || !store.session_running(hostname)) {
    return action;
  }
  context.clients_to_be_removed.lock()->insert(hostname);
  return events::client_list::SetConnectionState{events::ConnectionState::Disconnecting};
}

void perform(events::ServerRequest request, session::SessionConfig* replacement,
             ConnectionContext& context, const DashboardServices& services, const BodyPeer& peer) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        namespace rq = events::request;
        if constexpr (std::is_same_v<R, common::LogEntry>) {
          // The text comes from the network: kept on one line so it cannot forge log lines, cut
          // and thinned so it cannot fill the disk, and never in the crash log.
          common::log_from_peer(level_of(r.severity), peer.address, r.content, peer.local);
        } else if constexpr (std::is_same_v<R, rq::GetSession>) {
          auto store = context.session_store.read();
          events::emit_event(events::Session{session::write(store->session)});
        } else if constexpr (std::is_same_v<R, rq::UpdateSession>) {
          auto store = context.session_store.write();
          store->session = std::move(*replacement);
          server_io::save_and_broadcast_session(*store);
        } else if constexpr (std::is_same_v<R, rq::SetValues>) {
          auto store = context.session_store.write();
          (void)server_io::set_session_values(*store, std::move(r.values));
        } else if constexpr (std::is_same_v<R, rq::UpdateClientList>) {
          auto store = context.session_store.write();
          auto action = client_list_action(*store, context, r.hostname, std::move(r.action));
          server_io::apply_client_list_action(*store, r.hostname, std::move(action));
        } else if constexpr (std::is_same_v<R, rq::CaptureFrame>) {
          context.events.send(core_event::CaptureFrame{});
        } else if constexpr (std::is_same_v<R, rq::InsertIdr>) {
          context.events.send(core_event::RequestIdr{});
        } else if constexpr (std::is_same_v<R, rq::StartRecording>) {
          // The codec is taken and the store released before the recording waits for the
          // parameter sets, so that no handshake or tear-down waits behind that.
          const session::CodecType codec =
              context.session_store.read()->settings.video.preferred_codec;
          server_core::start_video_recording(
              context, codec, server_core::RecordingRequester{peer.address, peer.local});
        } else if constexpr (std::is_same_v<R, rq::StopRecording>) {
          auto file = context.video_recording_file.lock();
          if (*file) (*file)->close();
          file->reset();
        } else if constexpr (std::is_same_v<R, rq::FirewallRules>) {
          const std::optional<int> failure = services.write_firewall_rules
                                                 ? services.write_firewall_rules(r.change)
                                                 : std::optional<int>(-1);
          // Anyone who reaches the port can ask for this as often as they like: the outcome is
          // the requester's line, thinned, and a failure stays out of the crash log.
          if (failure) {
            common::log_peer_error(
                peer.address, "Setting firewall rules failed! code: " + std::to_string(*failure),
                peer.local);
          } else {
            common::log_from_peer(LogLevel::Info, peer.address, "Setting firewall rules succeeded!",
                                  peer.local);
          }
        } else if constexpr (std::is_same_v<R, rq::RegisterQuorDriver>) {
          // The layout is set before any core starts; without one there is nothing to register.
          if (const common::Layout* layout = server_io::filesystem_layout()) {
            update_drivers(services, layout->openvr_driver_root_dir, true);
          } else {
            send_driver_list(services);
          }
        } else if constexpr (std::is_same_v<R, rq::UnregisterDriver>) {
          update_drivers(services, r.path, false);
        } else if constexpr (std::is_same_v<R, rq::GetDriverList>) {
          send_driver_list(services);
        } else if constexpr (std::is_same_v<R, rq::RestartSteamvr>) {
          context.events.send(core_event::RestartSteamvr{});
        } else if constexpr (std::is_same_v<R, rq::ShutdownSteamvr>) {
          context.events.send(core_event::ShutdownSteamvr{});
        }
      },
      request);
}

}  // namespace

http::status interpret_dashboard_request(std::string_view body,
                                         const std::optional<std::string>& body_error,
                                         ConnectionContext& context,
                                         const DashboardServices& services, const BodyPeer& peer) {
  if (body_error) return http::status::bad_request;
  events::ServerRequest request;
  // A session that does not read is a wrong payload, refused like any other.
  std::optional<session::SessionConfig> replacement;
  try {
    request = events::read_server_request(body);
    if (auto* update = std::get_if<events::request::UpdateSession>(&request)) {
      replacement = session::read<session::SessionConfig>(update->session);
    }
  } catch (const std::exception&) {
    return http::status::bad_request;
  }
  perform(std::move(request), replacement ? &*replacement : nullptr, context, services, peer);
  return http::status::ok;
}

}  // namespace quor::web_server
