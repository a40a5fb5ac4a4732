// Inbound firewall rules for SteamVR's server program: a small "netsh" script written to the
// temporary folder and run with administrator rights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quor/common/result.h"
#include "quor/events/events.h"

namespace quor::server_io {

using FirewallRulesAction = events::FirewallRuleChange;

struct FirewallOptions {
  // The script's folder; empty: the platform's temporary folder.
  std::filesystem::path script_dir;
  // The program that runs the script with administrator rights, its arguments before the
  // script's path; it prompts for the password in the user's session.
  std::vector<std::string> elevate = {"pkexec"};
  // Exit codes by which the elevation program says it did not run the script: pkexec exits 126
  // when the authorisation was refused or dismissed and 127 when it could not be obtained. A
  // script that itself exits with one of them reads the same.
  std::vector<std::int32_t> refused_exit_codes = {126, 127};
};

// Success, or the failure code: -1 when the script could not be prepared or started, the
// authorisation was refused, or its run ended without an exit code; otherwise the script's exit
// code.
common::Result<void, std::int32_t> write_firewall_rules(FirewallRulesAction action,
                                                        const FirewallOptions& options = {});

}  // namespace quor::server_io
