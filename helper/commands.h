// The helper's commands, each taking the arguments after its command word.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "helper/helper.h"

namespace kestrova::helper {

inline constexpr const char* kUsage =
    "usage: qzrt-helper vrsettings|json-get|webui-standin|webui-replay ...";
inline constexpr const char* kVrsettingsUsage =
    "usage: qzrt-helper vrsettings <in> <out> <no standby 1|0> <render scale> <extra JSON>";
inline constexpr const char* kJsonGetUsage = "usage: qzrt-helper json-get <file> <key.key...>";
inline constexpr const char* kWebuiReplayUsage = "usage: qzrt-helper webui-replay <prompt file>";

// Rewrites SteamVR's settings file so that SteamVR loads only our driver. Throws Failure.
void vrsettings(const std::vector<std::string>& args);

// Prints the value at a dotted key path of a JSON file; 1 when there is nothing to print.
int jsonGet(const std::vector<std::string>& args, std::ostream& out);

// SteamVR's web server, where the game and its page exchange mailbox messages.
inline constexpr std::uint16_t kSteamVrWebServerPort = 27062;

// Stands in for a game's page in SteamVR's web interface and keeps the game prompt file in step
// with the prompts the game sends it. Runs until the process is killed.
[[noreturn]] void webuiStandin(const std::vector<std::string>& args, HelperState& state,
                               std::ostream& out);

// Runs page messages read from `in`, one per line ("gone" for the game quitting), through the
// prompt logic and prints the prompt file after each; 0 at the end of the input.
int webuiReplay(const std::vector<std::string>& args, GamePrompt& prompt, std::istream& in,
                std::ostream& out);

}  // namespace kestrova::helper
