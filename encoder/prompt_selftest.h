// The prompt self-test: renders a test picture with the eye centres marked and the game prompt
// drawn in, writes it as a PNG and ends the process, without SteamVR or a headset.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "encoder/config.h"

namespace kestrova::encoder {

// The blank-separated pieces of `text` that read whole as 32-bit floats, in order.
std::vector<float> parseFloatList(std::string_view text);

// Runs the self-test for KESTROVA_PROMPT_SELFTEST = `outputPath` (companions _SIZE, _TANGENTS
// and _TEXT read from `env`); returns the exit status, 0 when the picture was written.
int runPromptSelfTest(const std::string& outputPath, const EnvLookup& env = processEnvironment);

}  // namespace kestrova::encoder
