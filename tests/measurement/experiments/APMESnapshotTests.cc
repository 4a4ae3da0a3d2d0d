/*
 * Checks how flags and snapshots are built from values and protobuf messages and read back. Raw
 * defaults become flag messages, each holding its value in the slot for its kind; experiments hold
 * flags under an ID, and a snapshot groups the experiments of one SDK. The snapshot tests go from
 * a hand-built message to a snapshot and back, then copy a snapshot and change the copy, which
 * must leave the source as it was.
 */
#include "measurement/experiments/APMESnapshot.h"

#include <gtest/gtest.h>

#include "measurement/experiments/APMEFlag.h"
#include "platform/base/Clock.h"
#include "tests/measurement/experiments/ExperimentTesting.h"

namespace tessera {
namespace {

using foundation::Value;
using measurement::APMPBExperiment;
using measurement::APMPBFlag;
using measurement::APMPBSnapshot;

TEST(APMEFlagTest, DefaultsBecomeFlagsByKindAndReadBackInSlotOrder) {
  struct Row {
    Value value;
    Value expected;  // null: refused
    // Field the value must land in: 1 for integers, 2 for strings, 3 for doubles. Refused rows
    // carry -1, which is not looked at because the loop moves on first.
    int32_t slot;
  };
  const Row rows[] = {
      {Value(true), Value(int64_t{1}), 1},  // a boolean is stored as an integer
      {Value(1.5), Value(1.5), 3},
      {Value(int64_t{7}), Value(int64_t{7}), 1},
      {Value("on"), Value("on"), 2},
      {Value::array({Value(1)}), Value(), -1},
      {Value(), Value(), -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.description());
    APMEFlagPtr flag = APMEFlagWithNameAndValue("f", row.value);
    if (row.expected.isNull()) {
      EXPECT_EQ(flag, nullptr);
      continue;
    }
    ASSERT_NE(flag, nullptr);
    EXPECT_TRUE(measurement::NANOHasField(flag.get(), row.slot));
    EXPECT_FALSE(measurement::NANOHasField(flag.get(), 4)) << "the boolean slot is never written";
    Value read = APMEFlagValue(flag);
    // The type is compared as well, so true has to read back as the integer 1 and not as a
    // boolean.
    EXPECT_EQ(read.type(), row.expected.type());
    EXPECT_EQ(read, row.expected);
  }
  EXPECT_EQ(APMEFlagWithNameAndValue("", Value(1)), nullptr);

  // Several value slots: the integer wins; only a boolean: the boolean.
  auto both = APMPBFlag::createWithMessageInfo(nullptr);
  measurement::NANOSetString(both.get(), 2, Value("text"));
  measurement::NANOSetInt64(both.get(), 1, 3);
  EXPECT_EQ(APMEFlagValue(both.get()), Value(int64_t{3}));
  auto boolean = APMPBFlag::createWithMessageInfo(nullptr);
  measurement::NANOSetBool(boolean.get(), 4, true);
  EXPECT_TRUE(APMEFlagValue(boolean.get()).isBool());
  EXPECT_TRUE(APMEFlagValue(APMPBFlag::createWithMessageInfo(nullptr).get()).isNull());
}

TEST(APMESnapshotTest, FromMessageLaterExperimentOfAnIDWinsAndNoIDIsTheLaunchedOne) {
  auto message = APMPBSnapshot::createWithMessageInfo(nullptr);
  measurement::NANOSetString(message.get(), 0, Value("sdk"));
  std::vector<std::unique_ptr<APMPBExperiment>> experiments;
  // Two experiments share ID 5, with f as 1 and then 2; the third leaves the ID field unset. The
  // result is the IDs 0 and 5, with f as 2 under 5.
  for (auto [id, value] : {std::pair<int32_t, int64_t>{5, 1}, {5, 2}, {0, 3}}) {
    auto experiment = APMPBExperiment::createWithMessageInfo(nullptr);
    if (id != 0) measurement::NANOSetInt32(experiment.get(), 0, id);
    APMEFlagPtr flag = APMEFlagWithNameAndValue("f", Value(value));
    std::vector<const measurement::NANOMessageBase*> flags = {flag.get()};
    measurement::NANOSetArray(experiment.get(), 1, flags);
    experiments.push_back(std::move(experiment));
  }
  measurement::NANOSetArray(message.get(), 1, experiments);

  std::shared_ptr<APMESnapshot> snapshot = APMESnapshot::initWithProtobuf(*message);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(test::idsOf(snapshot), (std::vector<int64_t>{0, 5}));
  // Experiments are held in ascending ID order, so index 1 is ID 5.
  EXPECT_EQ(APMEFlagValue(snapshot->experiments()[1]->flagWithName("f")), Value(int64_t{2}));

  // Round trip through the message the database stores.
  auto back = APMESnapshot::initWithProtobuf(*snapshot->proto());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->SDKName(), "sdk");
  EXPECT_EQ(test::idsOf(back), (std::vector<int64_t>{0, 5}));

  measurement::NANOSetString(message.get(), 0, Value(""));
  EXPECT_EQ(APMESnapshot::initWithProtobuf(*message), nullptr) << "a snapshot needs its SDK's name";
}

TEST(APMESnapshotTest, CopyIsStampedAnewAndNotManuallyActivated) {
  base::ManualClockScope clock;
  auto snapshot = test::makeSnapshot("sdk", {{3, {{"a", Value(1)}}}});
  // Both properties are set to something a plain copy would carry over, and the clock then moves
  // on, so a fresh stamp cannot be mistaken for 5 or for the time the source was made.
  snapshot->setTimestamp(5);
  snapshot->setManuallyActivated(true);
  clock.advance(100);
  auto copy = snapshot->copy();
  EXPECT_EQ(copy->timestamp(), clock.clock().wallTime());
  EXPECT_FALSE(copy->manuallyActivated());
  EXPECT_EQ(test::idsOf(copy), (std::vector<int64_t>{3}));

  // Flags added under a new ID make that experiment; without an ID or a
  // flag nothing changes.
  copy->addFlag(APMEFlagWithNameAndValue("b", Value(2)), 9);
  copy->addFlag(APMEFlagWithNameAndValue("c", Value(2)), std::nullopt);
  copy->addFlag(nullptr, 9);
  EXPECT_EQ(test::idsOf(copy), (std::vector<int64_t>{3, 9}));
  EXPECT_EQ(APMEFlagValue(copy->flagByName("b")), Value(int64_t{2}));
  EXPECT_EQ(copy->flagByName("c"), nullptr);
  EXPECT_EQ(test::idsOf(snapshot), (std::vector<int64_t>{3})) << "the copy is its own";
}

}  // namespace
}  // namespace tessera
