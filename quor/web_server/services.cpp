// The dashboard's firewall and driver requests as every core of this process performs them.

#include "quor/server_io/firewall_rules.h"
#include "quor/server_io/steamvr_paths.h"
#include "quor/web_server/web_server.h"

namespace quor::web_server {

// Builds the services that reach this machine's firewall rules script and SteamVR's path file,
// with each function forwarding to server_io and turning its result into the shapes
// DashboardServices uses. A firewall write gives nothing on success or the error's code, a driver
// update gives nothing or the error's display() text, and a failed listing drops its error and
// gives nothing. The lambdas capture nothing, so copies of the returned struct share no state.
DashboardServices system_dashboard_services() {
  DashboardServices services;
  services.write_firewall_rules = [](events::FirewallRuleChange action) {
    const auto written = server_io::write_firewall_rules(action);
    return written ? std::nullopt : std::optional<int>(written.error());
  };
  services.update_external_drivers = [](const std::vector<std::filesystem::path>& folders,
                                        bool add) -> std::optional<std::string> {
    const auto updated = server_io::update_external_drivers(folders, add);
    if (updated) return std::nullopt;
    return updated.error().display();
  };
  services.external_drivers_list = []() -> std::optional<std::vector<std::filesystem::path>> {
    auto listed = server_io::external_drivers_list();
    if (!listed) return std::nullopt;
    return std::move(listed.value());
  };
  return services;
}

}  // namespace quor::web_server
