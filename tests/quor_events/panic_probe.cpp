// Installs the session-log backend with the paths given ("-" for none) and then hits a fatal
// error, as a thread of the core would.
#include <string>

#include "quor/events/session_log.h"

int main(int argc, char** argv) {
  auto path = [&](int i) -> std::optional<std::filesystem::path> {
    if (argc <= i || std::string(argv[i]) == "-") return std::nullopt;
    return argv[i];
  };
  if (argc > 1 && std::string(argv[1]) == "--no-logger") {
    quor::common::panic("nobody listens");
  }
  quor::events::init_logging(path(1), path(2));
  quor::common::set_panic_dialog([](const std::string&) {});
  quor::common::log(quor::common::LogLevel::Info, "probe", "started");
  quor::common::panic("the frame queue is gone");
}
