// A Quor core with its dashboard web server as a process of its own, started under a
// descriptor limit the test chooses (soft and hard), its listener and web server on the ports
// given. Prints "ready nofile=<soft limit once the core runs>" and runs until its standard
// input closes.
//
//   quor_web_core_process NOFILE WEB_PORT CONTROL_PORT DISCOVERY_PORT STREAM_PORT LOG_FOLDER
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "quor/events/session_log.h"
#include "quor/server_core/server_core.h"
#include "quor/web_server/web_server.h"

int main(int argc, char** argv) {
  using namespace quor;
  if (argc != 7) {
    std::cerr << "usage: quor_web_core_process NOFILE WEB_PORT CONTROL_PORT DISCOVERY_PORT "
                 "STREAM_PORT LOG_FOLDER\n";
    return 2;
  }
  const rlim_t nofile = std::stoul(argv[1]);
  const auto port = [&](int i) { return static_cast<std::uint16_t>(std::stoul(argv[i])); };
  const rlimit limit{nofile, nofile};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  const std::filesystem::path logs = argv[6];
  // Log lines go to files, so that nothing waits on a pipe nobody reads; the dashboard's event
  // stream still gets them.
  events::init_logging(logs / "session_log.txt", logs / "crash_log.txt");

  server_io::SharedSessionStore store{[] { return server_io::load_session(std::nullopt); }};
  {
    auto s = store.write();
    auto& settings = s->session.session_settings;
    settings.audio.game_audio.enabled = false;
    settings.audio.microphone.enabled = false;
    settings.connection.web_server_port = port(2);
    settings.connection.client_discovery.enabled = true;
    settings.connection.client_discovery.content.auto_trust_clients = true;
    settings.connection.stream_port = port(5);
    s->settings = session::session_to_settings(s->session);
  }
  server_core::CoreOptions options;
  options.session_store = &store;
  options.start_web_server = web_server::web_server_starter();
  options.listener.control_port = port(3);
  options.listener.pass_interval = std::chrono::milliseconds(100);
  options.listener.discovery.bind_address = common::IpAddress::v4(127, 0, 0, 1);
  options.listener.discovery.port = port(4);
  options.listener.discovery.start_browse = [](sockets::ChannelSender<server_core::MdnsEvent>) {
    return sockets::Result<std::unique_ptr<server_core::MdnsBrowse>>(
        std::make_unique<server_core::MdnsBrowse>());
  };
  options.pipeline.stream_port = port(5);
  options.shutdown_wait_limit = std::chrono::seconds(5);
  auto [core, events] = server_core::ServerCore::create(options);
  core->start_connection();

  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  std::cout << "ready nofile=" << now.rlim_cur << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  core->shutdown();
  return 0;
}
