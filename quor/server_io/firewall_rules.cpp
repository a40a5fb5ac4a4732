/*
 * Builds a batch script of netsh commands that add an inbound allow rule for SteamVR's 64- and
 * 32-bit vrserver, or delete that rule by name, writes it beside nothing else can swap, and runs
 * it through the configured elevation command. The outcome is success, -1 when the script never
 * ran or was refused, or the script's own exit code.
 */
#include "quor/server_io/firewall_rules.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "quor/server_io/files.h"
#include "quor/server_io/steamvr_paths.h"

// The process environment, passed on unchanged to the spawned elevation command.
extern char** environ;

namespace quor::server_io {

namespace {

constexpr std::string_view kRuleName = "SteamVR QUOR vrserver";
constexpr std::int32_t kNotRun = -1;

std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

std::optional<std::string> add_line(std::string_view arch) {
  auto root = steamvr_root_dir();
  if (!root) return std::nullopt;
  const auto program = *root / "bin" / arch / "vrserver.exe";
  // The path goes through utf8_lossy so bytes that are not valid UTF-8 cannot break the script
  // text.
  return "netsh advfirewall firewall add rule name=" + in_quotes(kRuleName) +
         " dir=in program=" + in_quotes(utf8_lossy(program.string())) + " action=allow";
}

std::optional<std::string> script_text(FirewallRulesAction action) {
  if (action == FirewallRulesAction::Remove) {
    return "netsh advfirewall firewall delete rule name=" + in_quotes(kRuleName);
  }
  const auto win64 = add_line("win64");
  // Without a SteamVR root neither line can be built, so no script is written.
  if (!win64) return std::nullopt;
  const auto win32 = add_line("win32");
  if (!win32) return std::nullopt;
  return *win64 + "\n" + *win32;
}

// The script's exit code, or -1 when it could not be started or ended without one.
std::int32_t run_elevated(const std::vector<std::string>& elevate,
                          const std::filesystem::path& script) {
  std::vector<std::string> args = elevate;
  args.push_back(script.string());
  std::vector<char*> argv;
  // The strings in args stay alive until the spawn returns, so these pointers stay valid.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return kNotRun;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kNotRun;
  }
  // A process ended by a signal has no exit code and counts as not run.
  if (!WIFEXITED(status)) return kNotRun;
  return WEXITSTATUS(status);
}

}  // namespace

common::Result<void, std::int32_t> write_firewall_rules(FirewallRulesAction action,
                                                        const FirewallOptions& options) {
  const auto text = script_text(action);
  if (!text) return kNotRun;
  std::error_code ec;
  const auto dir =
      options.script_dir.empty() ? std::filesystem::temp_directory_path(ec) : options.script_dir;
  // An empty elevate list leaves no program to start.
  if (ec || options.elevate.empty()) return kNotRun;
  const auto script = dir / "quor_firewall_rules.bat";
  // It runs as the administrator: written private and executable, and placed by a rename, so a
  // file another user left (or swaps in) at that name in a shared folder is never what runs.
  if (!write_file_atomically(script, *text, 0700).ok()) return kNotRun;
  const std::int32_t code = run_elevated(options.elevate, script);
  if (code == 0) return {};
  // Exit codes listed as refused are reported as not run, not as a failure of the script itself.
  if (std::find(options.refused_exit_codes.begin(), options.refused_exit_codes.end(), code) !=
      options.refused_exit_codes.end()) {
    return kNotRun;
  }
  return code;
}

}  // namespace quor::server_io
