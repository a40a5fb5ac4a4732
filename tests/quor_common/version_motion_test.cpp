/*
 * Tests the version and id helpers, the pose maths, the JSON writers for poses and motions, and
 * the sliding-average reducers. The protocol id text is derived from the parsed version, and the
 * protocol and path ids are fixed 64-bit values, so the tests pin exact numbers. Path-id
 * containers are checked for overwriting and presence reporting. Poses are checked for inverse and
 * frame-change behaviour, and averages for empty input, window sliding and overflow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "quor/common/common.h"

namespace quor::common {
namespace {

TEST(Version, ProtocolTextAndIdsAreFixed) {
  EXPECT_EQ(server_version().major, 20u);
  EXPECT_EQ(server_version().minor, 14u);
  EXPECT_EQ(server_version().patch, 1u);
  // For a stable release, the protocol text is the major number only.
  EXPECT_EQ(protocol_id_text(), "20");
  EXPECT_TRUE(version_is_stable());
  EXPECT_FALSE(version_is_nightly());
  EXPECT_EQ(protocol_id(), 0x17667EAFCF6D5D67ULL);
  EXPECT_EQ(hash_path_id("/user/head"), 0x5B90853DC9202538ULL);
}

TEST(Version, PreReleaseAndNightlyBuilds) {
  SemanticVersion dev;
  ASSERT_TRUE(parse_semantic_version("21.0.0-dev1", dev));
  // A pre-release keeps its suffix in the protocol text, so 21.0.0-dev1 gives 21-dev1 and counts
  // as not stable.
  EXPECT_EQ(protocol_id_text(dev), "21-dev1");
  EXPECT_FALSE(version_is_stable(dev));

  SemanticVersion nightly;
  ASSERT_TRUE(parse_semantic_version("20.14.1+abcnightly2024", nightly));
  // This build-metadata string makes the version nightly, and a nightly version is not stable.
  EXPECT_TRUE(version_is_nightly(nightly));
  EXPECT_FALSE(version_is_stable(nightly));

  SemanticVersion bad;
  // Rejected inputs are a missing patch number, a non-numeric part, a leading zero, an empty
  // pre-release and empty text.
  for (const char* text : {"20.14", "20.x.1", "01.2.3", "1.2.3-", ""}) {
    EXPECT_FALSE(parse_semantic_version(text, bad)) << text;
  }
}

TEST(PathIds, HashIsAPureFunctionOfTheBytes) {
  // Lengths around the 8-byte block boundary (the appended 0xFF makes 7 bytes a full block).
  std::vector<std::uint64_t> ids;
  for (const char* t : {"", "abcdefg", "abcdefgh", "/user/hand/left/input/a/click"}) {
    ids.push_back(hash_path_id(t));
  }
  std::uint64_t from_thread = 0;
  // Hashing on another thread gives the same value, so the result does not depend on the calling
  // thread.
  std::thread([&] { from_thread = hash_path_id("/user/head"); }).join();
  EXPECT_EQ(from_thread, 0x5B90853DC9202538ULL);
  // All four ids must differ pairwise, including the empty string and the 7- and 8-byte inputs on
  // either side of the block boundary.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  }
}

TEST(PathIds, ContainersReplaceAndReportPresence) {
  PathIdMap<std::string> devices;
  std::pair<std::uint64_t, std::string> first[] = {{1, "/user/head"}, {2, "/user/hand/left"}};
  std::pair<std::uint64_t, std::string> second[] = {{2, "/user/hand/right"}};
  // Extending inserts or overwrites: id 2 from the second batch replaces the first, leaving two
  // entries.
  extend_path_id_map(devices, first);
  extend_path_id_map(devices, second);
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices.at(2), "/user/hand/right");

  PathIdSet set;
  // insert_path_id reports whether the id was already present: false on the first insert and true
  // on the repeat. The set keeps one copy.
  EXPECT_FALSE(insert_path_id(set, 5));
  EXPECT_TRUE(insert_path_id(set, 5));
  EXPECT_EQ(set.size(), 1u);
}

Pose sample_pose() {
  // 60 degrees about a tilted axis, off the origin.
  float s = std::sin(0.5236f), c = std::cos(0.5236f);
  float n = 1 / std::sqrt(3.0f);
  return {{s * n, s * n, s * n, c}, {1, -2, 0.5f}};
}

TEST(Motion, ComposeWithTheInverseIsTheIdentity) {
  Pose p = sample_pose();
  // Composing a pose with its inverse must give the identity rotation and a zero position.
  // Position uses a looser tolerance because it passes through rotations of a non-zero offset.
  Pose id = pose_compose(p, pose_inverse(p));
  EXPECT_NEAR(id.orientation.x, 0, 1e-6);
  EXPECT_NEAR(id.orientation.y, 0, 1e-6);
  EXPECT_NEAR(id.orientation.z, 0, 1e-6);
  EXPECT_NEAR(id.orientation.w, 1, 1e-6);
  EXPECT_NEAR(id.position.x, 0, 1e-5);
  EXPECT_NEAR(id.position.y, 0, 1e-5);
  EXPECT_NEAR(id.position.z, 0, 1e-5);
}

TEST(Motion, TransformRotatesVelocitiesAndIdentityChangesNothing) {
  DeviceMotion m{sample_pose(), {1, 0, 0}, {0, 0, 2}};
  // The identity pose leaves the pose and both velocities exactly equal.
  EXPECT_EQ(pose_transform_motion(Pose{}, m), m);
  // A quarter turn about z carries +x velocity to +y (in the composed frame).
  float h = std::sqrt(0.5f);
  DeviceMotion still{Pose{}, {1, 0, 0}, {0, 0, 0}};
  // (0,0,h,h) with h = sqrt(0.5) is a 90-degree turn about z, so velocity (1,0,0) becomes (0,1,0).
  // The input pose at the origin lands at the transform's offset (5,0,0).
  DeviceMotion turned = pose_transform_motion(Pose{{0, 0, h, h}, {5, 0, 0}}, still);
  EXPECT_NEAR(turned.linear_velocity.x, 0, 1e-6);
  EXPECT_NEAR(turned.linear_velocity.y, 1, 1e-6);
  EXPECT_EQ(turned.pose.position, (Vec3{5, 0, 0}));
}

TEST(Motion, JsonFormWritesNonFiniteNumbersAsNull) {
  std::string out;
  write_pose_json(out, Pose{{0, 0, 0, 1}, {NAN, 1.5f, INFINITY}});
  // NaN and infinity become null, and whole floats keep a trailing .0.
  EXPECT_EQ(out, R"({"orientation":[0.0,0.0,0.0,1.0],"position":[null,1.5,null]})");
  out.clear();
  write_device_motion_json(out, DeviceMotion{Pose{}, {0.25f, 0, 0}, {0, 0, -1}});
  // Motion JSON nests the pose object first, then the two velocity arrays.
  EXPECT_EQ(out, R"({"pose":{"orientation":[0.0,0.0,0.0,1.0],"position":[0.0,0.0,0.0]},)"
                 R"("linear_velocity":[0.25,0.0,0.0],"angular_velocity":[0.0,0.0,-1.0]})");
}

TEST(SlidingAverage, MeansOfRatesAndDurations) {
  SlidingAverage<float> f;
  // An empty float window averages to NaN, not zero.
  EXPECT_TRUE(std::isnan(sliding_average_f32(f)));
  // Slide the window so the oldest samples have left it.
  for (float v : {100.0f, 200.0f, 1.0f, 2.0f, 6.0f}) f.push_back(v);
  f.pop_front();
  f.pop_front();
  // After 100 and 200 are dropped, the window holds 1, 2 and 6, whose mean is 3.
  EXPECT_EQ(sliding_average_f32(f), 3.0f);

  SlidingAverage<Duration> d;
  // An empty duration window averages to zero.
  EXPECT_EQ(sliding_average_duration(d), Duration{});
  d.push_back({1, 500'000'000});
  d.push_back({2, 0});
  // (1.5 s + 2 s) / 2 = 1.75 s, carried as 1 s and 750,000,000 ns.
  EXPECT_EQ(sliding_average_duration(d), (Duration{1, 750'000'000}));
  d.push_back({0, 999'999'999});
  // (3.5 s + 0.999999999 s) / 3, truncated to whole nanoseconds.
  EXPECT_EQ(sliding_average_duration(d), (Duration{1, 499'999'999}));
  SlidingAverage<Duration> huge;
  huge.push_back({UINT64_MAX, 0});
  huge.push_back({1, 0});
  // When the total seconds overflow, the result's seconds are UINT64_MAX rather than a wrapped
  // small value.
  EXPECT_EQ(sliding_average_duration(huge).secs, UINT64_MAX);
}

}  // namespace
}  // namespace quor::common
