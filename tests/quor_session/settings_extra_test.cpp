/*
 * Tests the extra settings: which top-level and logging entries carry flags, logging and capture
 * defaults, and the schemas for log severity and debug groups. It also checks the JSON forms. The
 * runtime severity and the stored default-variant enum read the same name as different numbers,
 * and a wrongly cased name fails with a fixed message. Stored defaults round-trip, and debug
 * groups read from a positional array.
 */
#include <gtest/gtest.h>

#include "quor/session/settings_extra.h"

namespace quor::session {
namespace {

// Returns the whole NamedEntry, not just its content, so flags and strings can be checked. A
// missing name throws.
const NamedEntry& entry(const SchemaNode& section, const std::string& name) {
  for (const auto& e : section.entries)
    if (e.name == name) return e;
  throw std::runtime_error("no entry " + name);
}

TEST(ExtraSettings, SchemaFlagsAndDefaults) {
  const SchemaNode node = build_schema(ExtraConfigDefault{});
  ASSERT_EQ(node.entries.size(), 7u);
  // Only "patches" is hidden; each of the other six entries must have no flags.
  for (const auto& e : node.entries)
    EXPECT_EQ(e.flags, e.name == "patches" ? std::set<std::string>{"hidden"}
                                           : std::set<std::string>{})
        << e.name;

  const SchemaNode& logging = *entry(node, "logging").content();
  ASSERT_EQ(logging.entries.size(), 10u);
  // The five real-time entries; together with prefer_backtrace and debug_groups, this leaves three
  // of the ten logging entries without flags.
  const std::set<std::string> real_time{"notification_level", "show_raw_events", "log_tracking",
                                        "log_button_presses", "log_haptics"};
  for (const auto& e : logging.entries) {
    std::set<std::string> expected;
    if (real_time.count(e.name)) expected = {"real-time"};
    if (e.name == "prefer_backtrace") expected = {"steamvr-restart"};
    if (e.name == "debug_groups") expected = {"hidden"};
    EXPECT_EQ(e.flags, expected) << e.name;
  }
  EXPECT_EQ(entry(logging, "notification_level").content()->default_variant, "Warning");
  // An optional whose default_bool is true is set by default; its single child holds the default
  // severity, Error.
  const SchemaNode& report = *entry(logging, "client_log_report_level").content();
  EXPECT_TRUE(report.default_bool);
  EXPECT_EQ(report.children.at(0).default_variant, "Error");
  EXPECT_EQ(entry(logging, "debug_groups").content()->entries.size(), 10u);

  const SchemaNode& capture = *entry(node, "capture").content();
  EXPECT_EQ(entry(capture, "capture_frame_dir").content()->default_text, "/tmp");
}

TEST(ExtraSettings, LogSeverityAndDebugGroupsSchemas) {
  using V = LogSeverityDefaultVariant;
  // The variant list stays Error, Warning, Info, Debug whichever default is passed. Only
  // default_variant follows the argument, and every variant is a bare name with no content,
  // strings or flags.
  for (const auto& [variant, name] : std::vector<std::pair<V, std::string>>{
           {V::Error, "Error"}, {V::Warning, "Warning"}, {V::Info, "Info"}, {V::Debug, "Debug"}}) {
    const SchemaNode node = log_severity_schema(LogSeverityDefault{variant});
    EXPECT_EQ(node.kind, SchemaKind::Choice);
    EXPECT_EQ(node.default_variant, name);
    EXPECT_EQ(node.gui, ChoiceGui::None);
    std::vector<std::string> names;
    for (const auto& e : node.entries) {
      names.push_back(e.name);
      EXPECT_FALSE(e.content()) << e.name;
      EXPECT_TRUE(e.strings.empty() && e.flags.empty()) << e.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Error", "Warning", "Info", "Debug"}));
  }

  // Only sockets and decoder are true, so each entry's default_bool must mirror the passed value
  // rather than a constant.
  DebugGroupsConfigDefault groups;
  groups.sockets = true;
  groups.decoder = true;
  const SchemaNode node = debug_groups_config_schema(groups);
  EXPECT_EQ(node.kind, SchemaKind::Section);
  EXPECT_FALSE(node.collapsible);
  const std::vector<std::string> order{"server_impl", "client_impl", "server_core",
                                       "client_core", "connection",  "sockets",
                                       "server_gfx",  "client_gfx",  "encoder",
                                       "decoder"};
  ASSERT_EQ(node.entries.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const NamedEntry& e = node.entries[i];
    EXPECT_EQ(e.name, order[i]);
    EXPECT_EQ(e.flags, std::set<std::string>{"steamvr-restart"}) << e.name;
    EXPECT_TRUE(e.strings.empty()) << e.name;
    EXPECT_EQ(e.content()->kind, SchemaKind::Boolean);
    EXPECT_EQ(e.content()->default_bool, e.name == "sockets" || e.name == "decoder") << e.name;
  }
}

TEST(ExtraSettings, LogSeverityLevelsAndStoredForms) {
  // LogSeverity reads Error as 3 and Debug as 0, while LogSeverityDefaultVariant reads Error as 0.
  // The two enums share names but not numeric values.
  EXPECT_EQ(static_cast<int>(read<LogSeverity>(Json("Error"))), 3);
  EXPECT_EQ(static_cast<int>(read<LogSeverity>(Json("Debug"))), 0);
  EXPECT_EQ(static_cast<int>(read<LogSeverityDefaultVariant>(Json("Error"))), 0);
  EXPECT_EQ(write(LogSeverityDefault{LogSeverityDefaultVariant::Info}),
            Json::parse(R"({"variant":"Info"})"));
  EXPECT_EQ(write(ConnectionState::Streaming), Json("Streaming"));
  // Variant names are case-sensitive. FAIL() is reached only if the read does not throw, and the
  // message lists every accepted name.
  try {
    (void)read<LogSeverity>(Json("error"));
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(),
                 "unknown variant `error`, expected one of `Error`, `Warning`, `Info`, `Debug`");
  }
  const Json stored = write(ExtraConfigDefault{});
  EXPECT_EQ(read<ExtraConfigDefault>(stored), ExtraConfigDefault{});
  DebugGroupsConfig groups;
  groups.sockets = true;
  // DebugGroupsConfig reads a positional array of ten bools. The single true at index 5 is
  // sockets, the sixth name in the schema order above.
  EXPECT_EQ(read<DebugGroupsConfig>(Json::parse(
                "[false,false,false,false,false,true,false,false,false,false]")),
            groups);
}

}  // namespace
}  // namespace quor::session
