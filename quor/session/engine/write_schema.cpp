/*
 * Holds the out-of-line parts of the writer and schema builder: the f32 writer behind write_value
 * for floats, and the copy of a presentation onto a schema entry.
 */
#include "quor/session/engine/schema.h"

namespace quor::session::engine {

Json write_f32(float v) {
  // Widened exactly: 0.1f is written as 0.10000000149011612, which reads back to 0.1f.
  if (!std::isfinite(v)) return Json(nullptr);
  return Json(static_cast<double>(v));
}

void apply_presentation(NamedEntry& entry, const Presentation& ui) {
  // Empty texts and false flags add nothing, so an entry holds only the keys its presentation
  // sets.
  if (!ui.display_name.empty()) entry.strings.emplace("display_name", ui.display_name);
  if (!ui.help.empty()) entry.strings.emplace("help", ui.help);
  if (!ui.notice.empty()) entry.strings.emplace("notice", ui.notice);
  if (ui.hidden) entry.flags.emplace("hidden");
  if (ui.steamvr_restart) entry.flags.emplace("steamvr-restart");
  if (ui.real_time) entry.flags.emplace("real-time");
}

}  // namespace quor::session::engine
