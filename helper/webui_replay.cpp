/*
 * Replays recorded page messages line by line from `in` into the game prompt, keeping the prompt
 * file at the single path argument, and after every line prints that file or "(none)" when it
 * cannot be read.
 */
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "helper/commands.h"
#include "helper/json_files.h"
#include "helper/text.h"

namespace kestrova::helper {

int webuiReplay(const std::vector<std::string>& args, GamePrompt& prompt, std::istream& in,
                std::ostream& out) {
  if (args.size() != 1) throw Failure(kWebuiReplayUsage);
  const std::string& path = args[0];
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    // A "gone" line stands for the game quitting; the file is removed only if there was a prompt
    // to clear.
    if (line == "gone") {
      if (prompt.clear() && !path.empty()) ::unlink(path.c_str());
    } else if (const std::optional<Json> message = parseJson(line);
               message && message->is_object()) {
      // The English words always, whatever the Mac's language, so recordings replay the same
      // everywhere.
      if (prompt.take(*message, /*japanese=*/false)) writePrompt(prompt.text, path);
    }
    const FileText file = readWholeFile(path);
    out << (file.error ? std::string("(none)") : validUtf8(file.text)) << '\n';
  }
  return 0;
}

}  // namespace kestrova::helper
