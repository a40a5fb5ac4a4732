// One whole session (the end-to-end test's run, longer) over the Quor link or the Vision Pro
// app's link: frames the game submitted against frames the headset stand-in decoded while it
// was connected, the latency from the game's submit to the client's decode (p50/p99), and the
// encoder process's CPU time per frame. Each figure is also given against the game's own frame
// interval measured in the same run.
//   e2e_session_bench [seconds] [quor|vision]     (default: 15 s over the Quor link)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_session.h"

namespace {

using kestrova::e2e::linesWith;

double percentile(std::vector<double> values, int p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(p) / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::e2e::SessionOptions options;
  options.clientMs = argc > 1 ? std::atoi(argv[1]) * 1000 : 15000;
  options.sessionSeconds = options.clientMs / 1000 + 6;
  const bool vision = argc > 2 && std::string(argv[2]) == "vision";
  kestrova::e2e::Session session(options);
  const kestrova::e2e::SessionRun run = vision ? session.runVisionLink() : session.runQuorLink();

  // The game's submits: frame number -> CLOCK_MONOTONIC microseconds.
  const std::regex submitted(R"(game: submitted frame (\d+) at_us=(\d+))");
  std::vector<std::pair<long, long long>> submits;
  for (const std::string& line : linesWith(run.game, "game: submitted frame ")) {
    std::smatch m;
    if (std::regex_search(line, m, submitted)) submits.emplace_back(std::stol(m[1]), std::stoll(m[2]));
  }
  // Decodes that showed both of one game frame's eyes: the left eye is picture 2k mod 256.
  const std::regex eyes(R"(^eyes seq=\d+ left=(\d+) right=(\d+) psnr=[0-9.]+,[0-9.]+ decoded_us=(\d+))");
  std::vector<double> latencies;
  long long firstDecode = 0, lastDecode = 0;
  long decoded = 0;
  for (const std::string& line : linesWith(run.client, "eyes ")) {
    std::smatch m;
    if (!std::regex_search(line, m, eyes)) continue;
    ++decoded;
    const int left = std::stoi(m[1]), right = std::stoi(m[2]);
    const long long at = std::stoll(m[3]);
    if (!firstDecode) firstDecode = at;
    lastDecode = at;
    if (left % 2 != 0 || right != (left + 1) % 256) continue;
    // The newest submitted frame showing that picture before the decode (pictures repeat after
    // 128 frames, more than a second: no older frame can be meant).
    const long residue = left / 2;
    for (auto it = submits.rbegin(); it != submits.rend(); ++it) {
      if (it->second <= at && it->first % 128 == residue) {
        latencies.push_back(static_cast<double>(at - it->second) / 1000.0);
        break;
      }
    }
  }
  long submittedInWindow = 0;
  for (const auto& [frame, at] : submits) {
    submittedInWindow += at >= firstDecode && at <= lastDecode;
  }
  std::vector<double> intervals;
  for (std::size_t i = 1; i < submits.size(); ++i) {
    intervals.push_back(static_cast<double>(submits[i].second - submits[i - 1].second) / 1000.0);
  }
  const double frameMs = percentile(intervals, 50);
  const double p50 = percentile(latencies, 50), p99 = percentile(latencies, 99);
  const double cpuMs = decoded ? run.encoderCpuSeconds * 1000.0 / static_cast<double>(decoded) : 0;

  std::printf("e2e session over the %s, 512x256 (two 256x256 eyes)\n",
              vision ? "Vision Pro app's link" : "Quor link (Torvenc with the bridge)");
  std::printf("baseline: the game's frame interval p50 %.2f ms (%.1f fps)\n", frameMs,
              frameMs > 0 ? 1000.0 / frameMs : 0.0);
  std::printf("frames: the game submitted %ld while the client was connected, the client decoded "
              "%ld (%.3f of them)\n",
              submittedInWindow, decoded,
              submittedInWindow ? static_cast<double>(decoded) / static_cast<double>(submittedInWindow)
                                : 0.0);
  std::printf("latency submit -> decode over %zu frames: p50 %.2f ms (%.2f frame intervals), "
              "p99 %.2f ms (%.2f frame intervals)\n",
              latencies.size(), p50, frameMs > 0 ? p50 / frameMs : 0.0, p99,
              frameMs > 0 ? p99 / frameMs : 0.0);
  std::printf("encoder CPU: %.2f ms per decoded frame (%.2f of a frame interval; %.2f s in all)\n",
              cpuMs, frameMs > 0 ? cpuMs / frameMs : 0.0, run.encoderCpuSeconds);
  std::printf("processes left after Stop: %zu\n", run.leftOver.size());
  return decoded > 0 && run.leftOver.empty() ? 0 : 1;
}
