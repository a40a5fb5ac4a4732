// One whole session (the end-to-end test's run, longer) over the Quor link and the Vision Pro
// app's link: frames the game submitted against frames the headset stand-in decoded while it
// was connected, the latency from the game's submit to the client's decode, stage by stage
// (p50, p90, p99), and the encoder process's CPU time per frame, each beside the game's own
// frame interval measured in the same run.
//   e2e_session_bench [seconds] [quor|vision|both]     (default: 15 s over both links)
//
// The stages come from the session's own stamps (KESTROVA_STAGE_TRACE): the game's submit, the
// shim's publish of the pair (slot sequence S), the encoder's read of slot S, its hand-over to
// x265 as stream sequence Q, x265 starting and finishing Q, Q handed to the sender, Q out of the
// sender (UDP datagrams, or the bridge), and the client's decode. They are joined by S and Q;
// the client names Q itself on the app's link, and on the Quor link by the frame's timestamp.
// The shim's publish also says when the game submitted the pair, which names the game frame.
// Decodes whose eye halves show one game frame's two pictures (2k and 2k+1) are counted as a
// check of the picture, not used for the join.
// KESTROVA_BENCH_KEEP=<prefix> also keeps the stamps and the client's, the game's and the
// encoder's output as <prefix>-<link>.trace, .client, .game and .encoder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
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

// Times of one kind of stamp by key (a sequence may recur after the encoder starts again, so
// every time is kept).
using Stamps = std::map<std::uint64_t, std::vector<long long>>;

// The latest stamp for `key` at or before `before`.
std::optional<long long> latest(const Stamps& stamps, std::uint64_t key, long long before) {
  const auto it = stamps.find(key);
  if (it == stamps.end()) return std::nullopt;
  std::optional<long long> best;
  for (long long t : it->second) {
    if (t <= before && (!best || t > *best)) best = t;
  }
  return best;
}

struct Trace {
  Stamps publish, read, submitted, x265, encoded, handed, sent;
  // Slot sequence -> when the game submitted the pair the shim published in it.
  std::map<std::uint64_t, long long> takenOf;
  std::map<std::uint64_t, std::uint64_t> slotOf;  // stream sequence -> slot sequence
  // Timestamp of the frame (µs) -> (stream sequence, time handed to the sender).
  std::multimap<long long, std::pair<std::uint64_t, long long>> byTimestamp;
};

Trace parseTrace(const std::string& text) {
  Trace trace;
  const std::regex line(R"(^(\w+)((?: \w+=-?\d+)*) us=(\d+)$)");
  const std::regex field(R"( (\w+)=(-?\d+))");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    const std::string stage = m[1];
    const long long at = std::stoll(m[3]);
    std::map<std::string, long long> f;
    const std::string fields = m[2];
    for (auto it = std::sregex_iterator(fields.begin(), fields.end(), field);
         it != std::sregex_iterator(); ++it) {
      f[(*it)[1]] = std::stoll((*it)[2]);
    }
    auto key = [&](const char* name) { return static_cast<std::uint64_t>(f[name]); };
    if (stage == "publish") {
      trace.publish[key("slot")].push_back(at);
      trace.takenOf[key("slot")] = f["taken_us"];
    }
    if (stage == "read") trace.read[key("slot")].push_back(at);
    if (stage == "submit") {
      trace.submitted[key("stream")].push_back(at);
      trace.slotOf[key("stream")] = key("slot");
    }
    if (stage == "x265") trace.x265[key("stream")].push_back(at);
    if (stage == "encoded") trace.encoded[key("stream")].push_back(at);
    if (stage == "handed") {
      trace.handed[key("stream")].push_back(at);
      trace.byTimestamp.emplace(f["ts_us"], std::make_pair(key("stream"), at));
    }
    if (stage == "sent" || stage == "bridged") trace.sent[key("stream")].push_back(at);
  }
  return trace;
}

// One decode the client reported: which stream frame (when it says), the frame's timestamp
// (Quor client), when it was decoded and which test pictures its eyes showed.
struct Decode {
  std::optional<std::uint64_t> stream;
  std::optional<long long> timestampUs;
  long long decodedUs;
  int left, right;
};

std::vector<Decode> parseDecodes(const std::string& client, bool vision) {
  const std::regex eyes(
      R"(^eyes seq=(\d+) left=(\d+) right=(\d+) psnr=[0-9.]+,[0-9.]+ decoded_us=(\d+))");
  // The Quor client numbers its frames itself; its frame lines give their timestamps.
  const std::regex frame(R"(^frame (\d+) \d+x\d+ idr=\d bytes=\d+ ts_ms=([0-9.]+))");
  std::map<std::uint64_t, long long> timestampOf;
  if (!vision) {
    for (const std::string& l : linesWith(client, "frame ")) {
      std::smatch m;
      if (std::regex_search(l, m, frame)) {
        timestampOf[std::stoull(m[1])] = std::llround(std::stod(m[2]) * 1000);
      }
    }
  }
  std::vector<Decode> decodes;
  for (const std::string& l : linesWith(client, "eyes ")) {
    std::smatch m;
    if (!std::regex_search(l, m, eyes)) continue;
    Decode d{std::nullopt, std::nullopt, std::stoll(m[4]), std::stoi(m[2]), std::stoi(m[3])};
    const std::uint64_t seq = std::stoull(m[1]);
    if (vision) {
      d.stream = seq;
    } else if (const auto it = timestampOf.find(seq); it != timestampOf.end()) {
      d.timestampUs = it->second;
    }
    decodes.push_back(d);
  }
  return decodes;
}

struct Stage {
  const char* name;
  std::vector<double> ms;
};

int runLink(bool vision, int seconds) {
  kestrova::e2e::SessionOptions options;
  options.clientMs = seconds * 1000;
  options.sessionSeconds = seconds + 6;
  options.stageTrace = true;
  kestrova::e2e::Session session(options);
  const kestrova::e2e::SessionRun run = vision ? session.runVisionLink() : session.runQuorLink();
  const Trace trace = parseTrace(run.stageTrace);
  if (const char* keep = std::getenv("KESTROVA_BENCH_KEEP")) {
    const std::string prefix = std::string(keep) + (vision ? "-vision" : "-quor");
    for (const auto& [suffix, text] :
         {std::pair{".trace", &run.stageTrace}, std::pair{".client", &run.client},
          std::pair{".game", &run.game}, std::pair{".encoder", &run.encoder}}) {
      if (std::FILE* f = std::fopen((prefix + suffix).c_str(), "w")) {
        std::fputs(text->c_str(), f);
        std::fclose(f);
      }
    }
  }

  // The game's submits: frame number -> CLOCK_MONOTONIC microseconds.
  const std::regex submittedLine(R"(game: submitted frame (\d+) at_us=(\d+))");
  std::vector<std::pair<long, long long>> submits;
  for (const std::string& line : linesWith(run.game, "game: submitted frame ")) {
    std::smatch m;
    if (std::regex_search(line, m, submittedLine)) {
      submits.emplace_back(std::stol(m[1]), std::stoll(m[2]));
    }
  }
  std::vector<double> intervals;
  for (std::size_t i = 1; i < submits.size(); ++i) {
    intervals.push_back(static_cast<double>(submits[i].second - submits[i - 1].second) / 1000.0);
  }
  const double frameMs = percentile(intervals, 50);

  std::vector<Stage> stages = {
      {"game submit -> pair published", {}},
      {"pair published -> frame read", {}},
      {"frame read -> handed to x265", {}},
      {"handed to x265 -> x265 starts", {}},
      {"x265 starts -> encoded", {}},
      {"encoded -> handed to the sender", {}},
      {vision ? "handed -> datagrams sent" : "handed -> bridge took it", {}},
      {"sent -> decoded by the client", {}}};
  std::vector<double> total;
  const std::vector<Decode> decodes = parseDecodes(run.client, vision);
  long bothEyes = 0;
  std::map<std::string, long> missing;  // decodes that could not be joined, by the stamp absent
  long long firstDecode = 0, lastDecode = 0;
  for (const Decode& d : decodes) {
    if (!firstDecode) firstDecode = d.decodedUs;
    lastDecode = d.decodedUs;
    bothEyes += d.left % 2 == 0 && d.right == (d.left + 1) % 256;
    std::optional<std::uint64_t> q = d.stream;
    if (!q && d.timestampUs) {
      // The newest frame of that timestamp handed over before this decode.
      long long best = -1;
      const auto [from, to] = trace.byTimestamp.equal_range(*d.timestampUs);
      for (auto it = from; it != to; ++it) {
        if (it->second.second <= d.decodedUs && it->second.second > best) {
          best = it->second.second;
          q = it->second.first;
        }
      }
    }
    // The first stamp missing on the way back from the decode names what did not arrive.
    const auto slot = q ? trace.slotOf.find(*q) : trace.slotOf.end();
    if (!q || slot == trace.slotOf.end()) {
      ++missing[q ? "the encoder's hand-over to x265" : "the frame's stream sequence"];
      continue;
    }
    const long long decoded = d.decodedUs;
    const auto sent = latest(trace.sent, *q, decoded);
    const auto handed = sent ? latest(trace.handed, *q, *sent) : std::nullopt;
    const auto encoded = handed ? latest(trace.encoded, *q, *handed) : std::nullopt;
    const auto started = encoded ? latest(trace.x265, *q, *encoded) : std::nullopt;
    const auto submitted = started ? latest(trace.submitted, *q, *started) : std::nullopt;
    const auto read = submitted ? latest(trace.read, slot->second, *submitted) : std::nullopt;
    const auto published = read ? latest(trace.publish, slot->second, *read) : std::nullopt;
    // The game frame in the slot: the last the game began to submit before the shim took the
    // pair (the game stamps a frame before handing over its first eye).
    std::optional<long long> gameSubmit;
    if (published) {
      const auto taken = trace.takenOf.find(slot->second);
      const auto after =
          taken == trace.takenOf.end()
              ? submits.begin()
              : std::upper_bound(submits.begin(), submits.end(), taken->second,
                                 [](long long t, const auto& s) { return t < s.second; });
      if (after != submits.begin()) gameSubmit = std::prev(after)->second;
    }
    const char* absent = !sent         ? "sent"
                         : !handed     ? "handed"
                         : !encoded    ? "encoded"
                         : !started    ? "x265"
                         : !submitted  ? "submit"
                         : !read       ? "read"
                         : !published  ? "publish"
                         : !gameSubmit ? "the game's submit"
                                       : nullptr;
    if (absent) {
      ++missing[absent];
      continue;
    }
    const long long at[] = {*gameSubmit, *published, *read, *submitted, *started,
                            *encoded,    *handed,    *sent, decoded};
    for (std::size_t i = 0; i + 1 < std::size(at); ++i) {
      stages[i].ms.push_back(static_cast<double>(at[i + 1] - at[i]) / 1000.0);
    }
    total.push_back(static_cast<double>(decoded - *gameSubmit) / 1000.0);
  }
  long submittedInWindow = 0;
  for (const auto& [frame, at] : submits)
    submittedInWindow += at >= firstDecode && at <= lastDecode;
  const double cpuMs =
      decodes.empty() ? 0 : run.encoderCpuSeconds * 1000.0 / static_cast<double>(decodes.size());

  std::printf("\ne2e session over the %s, 512x256 (two 256x256 eyes)\n",
              vision ? "Vision Pro app's link" : "Quor link (Torvenc with the bridge)");
  std::printf("baseline: the game's frame interval p50 %.2f ms (%.1f fps)\n", frameMs,
              frameMs > 0 ? 1000.0 / frameMs : 0.0);
  std::printf(
      "frames: the game submitted %ld while the client was connected, the client decoded %zu "
      "(%.3f of them), %ld showing both eyes of one game frame, %zu joined stage by stage\n",
      submittedInWindow, decodes.size(),
      submittedInWindow ? static_cast<double>(decodes.size()) / submittedInWindow : 0.0, bothEyes,
      total.size());
  for (const auto& [stamp, count] : missing) {
    std::printf("  %ld decodes could not be joined: no \"%s\" stamp\n", count, stamp.c_str());
  }
  std::printf("%-36s %8s %8s %8s %10s\n", "stage (ms)", "p50", "p90", "p99", "p50/frame");
  for (const Stage& s : stages) {
    std::printf("%-36s %8.2f %8.2f %8.2f %10.2f\n", s.name, percentile(s.ms, 50),
                percentile(s.ms, 90), percentile(s.ms, 99),
                frameMs > 0 ? percentile(s.ms, 50) / frameMs : 0.0);
  }
  const double p50 = percentile(total, 50), p90 = percentile(total, 90);
  std::printf("%-36s %8.2f %8.2f %8.2f %10.2f\n", "game submit -> decoded (total)", p50, p90,
              percentile(total, 99), frameMs > 0 ? p50 / frameMs : 0.0);
  const double x265 = percentile(stages[4].ms, 50);
  const double budget = frameMs + x265 + 3.0;
  std::printf(
      "budget: one frame interval + x265's own p50 + 3 ms = %.2f ms; total p50 %.2f ms is %s it; "
      "p90 %.2f ms is %.2f ms above it (x265's p90 %.2f ms)\n",
      budget, p50, p50 <= budget ? "within" : "over", p90, p90 - budget,
      percentile(stages[4].ms, 90));
  std::printf("encoder CPU: %.2f ms per decoded frame (%.2f of a frame interval; %.2f s in all)\n",
              cpuMs, frameMs > 0 ? cpuMs / frameMs : 0.0, run.encoderCpuSeconds);
  std::printf("processes left after Stop: %zu\n", run.leftOver.size());
  return !total.empty() && run.leftOver.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const std::string which = argc > 2 ? argv[2] : "both";
  if (which != "quor" && which != "vision" && which != "both") {
    std::fprintf(stderr, "usage: e2e_session_bench [seconds] [quor|vision|both]\n");
    return 2;
  }
  int status = 0;
  if (which != "vision") status |= runLink(false, seconds);
  if (which != "quor") status |= runLink(true, seconds);
  return status;
}
