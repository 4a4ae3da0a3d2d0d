// Events, clock snapshots and the transport's console line.
#include <gtest/gtest.h>

#include <cctype>

#include "platform/foundation/StatePlace.h"
#include "tests/common/LogCapture.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/RDTCORConsoleLogger.h"

namespace tessera {
namespace {

using test::BytesPayload;
namespace fs = std::filesystem;

// A payload whose bytes change after it was attached.
class MutablePayload final : public RDTCOREventDataObject {
 public:
  std::vector<uint8_t> transportBytes() const override { return {value}; }
  uint8_t value = 1;
};

TEST(EventTest, CreationRulesAndDefaults) {
  std::string a = RDTCOREvent::nextEventID();
  EXPECT_EQ(a.size(), 32u);
  for (char c : a) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << a;
  EXPECT_NE(a, RDTCOREvent::nextEventID());

  EXPECT_FALSE(RDTCOREvent::create("", 1001));
  EXPECT_FALSE(RDTCOREvent::create("137", 0));
  EXPECT_FALSE(RDTCOREvent::create("137", -5));
  // A week from its creation, which fell between these two readings however
  // long it took.
  const double before = foundation::Date::now().timeIntervalSince1970();
  auto event = RDTCOREvent::create("137", 1001);
  const double after = foundation::Date::now().timeIntervalSince1970();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->qosTier(), 3);
  EXPECT_GE(event->expirationDate().timeIntervalSince1970(), before + 604800);
  EXPECT_LE(event->expirationDate().timeIntervalSince1970(), after + 604800);
}

// The ID begins the event's file name, which is split at its dashes: an ID
// is taken only when the name gives it back whole; any other is refused and
// the event keeps its ID.
TEST(EventTest, AnIDIsTakenOnlyWhenTheEventFileNameGivesItBack) {
  const std::string taken[] = {RDTCOREvent::nextEventID(), "0123456789abcdef0123456789abcdef", "report1",
                               "A_B.c%41"};
  for (const std::string& id : taken) {
    auto event = RDTCOREvent::create("1-2", kRDTCORTargetCSH);
    ASSERT_TRUE(event->setEventID(id)) << id;
    EXPECT_EQ(event->eventID(), id);
    const std::string path = RDTCORFlatFileStorage::pathForTarget(kRDTCORTargetCSH, id, 3, event->expirationDate(),
                                                                  event->mappingID());
    auto components = RDTCORFlatFileStorage::eventComponentsFromFilename(foundation::lastPathComponent(path));
    ASSERT_TRUE(components) << path;
    EXPECT_EQ(components->eventID, id);
    EXPECT_EQ(components->qosTier, 3);
  }
  const std::string refused[] = {"", "OLD-ID", "1-2", "a/b", ".hidden", "a b", "tab\tid", "line\n", "caf\xc3\xa9",
                                 std::string(256, 'F')};
  for (const std::string& id : refused) {
    auto event = RDTCOREvent::create("137", kRDTCORTargetCSH);
    const std::string before = event->eventID();
    EXPECT_FALSE(event->setEventID(id)) << id;
    EXPECT_EQ(event->eventID(), before);
  }
}

// The whole file name ("<ID>-<tier>-<expiry>-<mapping ID>") fits what a
// folder entry takes, with the temporary name it is written under first and
// the name it is kept under when moved aside: the longest ID taken is
// stored, read back from the name and can be moved aside; one byte more is
// refused, and the event keeps its ID. No later setter makes the name
// longer, and no mapping ID that cannot fit makes an event.
TEST(EventTest, TheLongestIDTakenIsStoredAndOneByteMoreIsRefused) {
  auto storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
  for (const std::string mapping : {"137", "a mapping/with:characters"}) {
    SCOPED_TRACE(mapping);
    auto event = test::makeEvent(kRDTCORTargetCSH, 3, "longest", mapping);
    const size_t rest = RDTCORFlatFileStorage::eventFileName("", 3, event->expirationDate(), mapping).size();
    ASSERT_LT(rest, kRDTCOREventFileNameMaxBytes);
    const std::string longest(kRDTCOREventFileNameMaxBytes - rest, 'F');
    const std::string before = event->eventID();
    EXPECT_FALSE(event->setEventID(longest + "F"));
    EXPECT_EQ(event->eventID(), before);
    ASSERT_TRUE(event->setEventID(longest));
    ASSERT_TRUE(test::storeAndWait(*storage, event));
    const auto stored = test::filesBelow(test::eventFolder(kRDTCORTargetCSH));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].filename().string().size(), kRDTCOREventFileNameMaxBytes);
    auto components = RDTCORFlatFileStorage::eventComponentsFromFilename(stored[0].filename().string());
    ASSERT_TRUE(components);
    EXPECT_EQ(components->eventID, longest);
    const foundation::PlaceClearing cleared = foundation::clearStatePlace(stored[0].string());
    EXPECT_EQ(cleared.result, foundation::PlaceOutcome::kMovedAside) << cleared.failure;
    fs::remove(cleared.aside);

    // Longer tiers and expiries are refused; one as long is taken (on an
    // event of its own: the store may still read the one it was handed).
    auto other = test::makeEvent(kRDTCORTargetCSH, 3, "other", mapping);
    ASSERT_TRUE(other->setEventID(longest));
    const foundation::Date expiry = other->expirationDate();
    EXPECT_FALSE(other->setQosTier(1000));
    EXPECT_FALSE(other->setExpirationDate(foundation::Date::fromTimeIntervalSince1970(1e15)));
    EXPECT_EQ(other->qosTier(), 3);
    EXPECT_EQ(other->expirationDate().timeIntervalSince1970(), expiry.timeIntervalSince1970());
    EXPECT_TRUE(other->setQosTier(4));
    EXPECT_TRUE(other->setExpirationDate(expiry.addingTimeInterval(60)));
    EXPECT_EQ(RDTCORFlatFileStorage::eventFileName(other->eventID(), other->qosTier(), other->expirationDate(),
                                                   mapping)
                  .size(),
              kRDTCOREventFileNameMaxBytes);
  }
  EXPECT_FALSE(RDTCOREvent::create(std::string(kRDTCOREventFileNameMaxBytes, 'm'), kRDTCORTargetCSH));
}

TEST(EventTest, CopyKeepsIdentityAndReReadsThePayload) {
  auto payload = std::make_shared<MutablePayload>();
  auto event = RDTCOREvent::create("1206", 1002);
  event->setDataObject(payload);
  event->setQosTier(4);
  event->setClockSnapshot(RDTCORClock::snapshot());
  event->setEventCode(9);
  event->setExpirationDate(foundation::Date::fromTimeIntervalSinceNow(10));
  payload->value = 2;  // not seen until the payload is read again

  EXPECT_EQ(*event->serializedDataObjectBytes(), std::vector<uint8_t>{1});
  auto copy = event->copy();
  EXPECT_EQ(copy->eventID(), event->eventID());
  EXPECT_EQ(copy->mappingID(), "1206");
  EXPECT_EQ(copy->target(), 1002);
  EXPECT_EQ(copy->qosTier(), 4);
  EXPECT_EQ(copy->clockSnapshot(), event->clockSnapshot());
  EXPECT_EQ(copy->customBytes(), event->customBytes());
  EXPECT_EQ(*copy->serializedDataObjectBytes(), std::vector<uint8_t>{2});
  EXPECT_GT(copy->expirationDate().timeIntervalSince1970(), event->expirationDate().timeIntervalSince1970());
}

TEST(EventTest, ArchiveKeepsEveryFieldButTheDataObject) {
  auto event = test::makeEvent(1001, 5, "bytes", "137");
  event->setClockSnapshot(std::make_shared<RDTCORClock>(123, -3600, 456, 789));
  event->setEventCode(42);
  foundation::Error error;
  auto archive = RDTCORArchiveObject(*event, "", &error);
  ASSERT_TRUE(archive);
  auto decoded =
      std::dynamic_pointer_cast<RDTCOREvent>(RDTCORUnarchiveObject(RDTCOREvent::kClassName, "", archive, &error));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->eventID(), event->eventID());
  EXPECT_EQ(decoded->mappingID(), "137");
  EXPECT_EQ(decoded->target(), 1001);
  EXPECT_EQ(decoded->qosTier(), 5);
  EXPECT_EQ(decoded->serializedDataObjectBytes(), event->serializedDataObjectBytes());
  EXPECT_EQ(decoded->customBytes(), event->customBytes());
  EXPECT_EQ(decoded->eventCode(), 42);
  ASSERT_TRUE(decoded->clockSnapshot());
  EXPECT_EQ(decoded->clockSnapshot()->timeMillis(), 123);
  EXPECT_EQ(decoded->clockSnapshot()->timezoneOffsetSeconds(), -3600);
  EXPECT_EQ(decoded->clockSnapshot()->kernelBootTimeNanoseconds(), 456);
  EXPECT_EQ(decoded->clockSnapshot()->uptimeNanoseconds(), 789);
  EXPECT_EQ(decoded->expirationDate().timeIntervalSince1970(), event->expirationDate().timeIntervalSince1970());
  EXPECT_FALSE(decoded->dataObject());
  EXPECT_TRUE(decoded->isEqual(*event));

  // Without payload bytes there is no event.
  auto empty = RDTCOREvent::create("137", 1001);
  archive = RDTCORArchiveObject(*empty, "", &error);
  ASSERT_TRUE(archive);
  EXPECT_FALSE(RDTCORUnarchiveObject(RDTCOREvent::kClassName, "", archive, &error));
}

TEST(EventTest, CustomBytesAccessors) {
  auto event = RDTCOREvent::create("137", 1001);
  EXPECT_FALSE(event->eventCode());
  EXPECT_FALSE(event->needsNetworkConnectionInfoPopulated());
  event->setEventCode(5);
  EXPECT_EQ(event->eventCode(), 5);
  std::vector<uint8_t> info = {0, 1, 2, 0xFF, 0x80, 7};
  event->setNetworkConnectionInfoData(info);
  EXPECT_EQ(event->networkConnectionInfoData(), info);
  event->setNeedsNetworkConnectionInfoPopulated(true);
  EXPECT_TRUE(event->needsNetworkConnectionInfoPopulated());
  // NO keeps only the event code.
  event->setNeedsNetworkConnectionInfoPopulated(false);
  EXPECT_FALSE(event->needsNetworkConnectionInfoPopulated());
  EXPECT_FALSE(event->networkConnectionInfoData());
  EXPECT_EQ(event->eventCode(), 5);
  event->setEventCode(std::nullopt);
  EXPECT_FALSE(event->eventCode());

  // Bytes that are not a JSON object are left alone by every setter.
  std::vector<uint8_t> junk = {'[', '1', ']'};
  event->setCustomBytes(junk);
  event->setEventCode(3);
  event->setNetworkConnectionInfoData(info);
  EXPECT_EQ(event->customBytes(), junk);
  EXPECT_FALSE(event->eventCode());
}

TEST(RDTCORClockTest, Ordering) {
  auto now = RDTCORClock::snapshot();
  auto later = RDTCORClock::clockSnapshotInTheFuture(900000);
  EXPECT_TRUE(later->isAfter(*now));
  EXPECT_FALSE(now->isAfter(*later));
  EXPECT_FALSE(now->isAfter(*now));
  // The kernel's boot time, the same for both; it and the uptime add up to
  // the wall time.
  EXPECT_GT(now->kernelBootTimeNanoseconds(), 1000000000LL * 1000000000LL);
  EXPECT_EQ(now->kernelBootTimeNanoseconds(), later->kernelBootTimeNanoseconds());
  EXPECT_NEAR(static_cast<double>(now->kernelBootTimeNanoseconds() + now->uptimeNanoseconds()),
              now->timeMillis() * 1e6, 2e9);
  EXPECT_GT(now->uptimeNanoseconds(), 0);
  EXPECT_EQ(now->uptimeMilliseconds(), now->uptimeNanoseconds() / 1000000);

  // Another boot decides by boot time, whatever the wall clock says.
  RDTCORClock earlyBootLateWall(9000000, 0, 100, 0);
  RDTCORClock lateBootEarlyWall(1, 0, 200, 0);
  EXPECT_TRUE(lateBootEarlyWall.isAfter(earlyBootLateWall));
  EXPECT_FALSE(earlyBootLateWall.isAfter(lateBootEarlyWall));
  // Same boot: local time, offset included.
  EXPECT_TRUE(RDTCORClock(1000, 3600, 5, 0).isAfter(RDTCORClock(2000, 0, 5, 0)));
  // A wait far beyond any clock saturates instead of wrapping into the past.
  EXPECT_TRUE(RDTCORClock::clockSnapshotInTheFuture(UINT64_MAX)->isAfter(*now));
}

TEST(ConsoleLogTest, OnlyLinesAtTheThresholdAreWritten) {
  test::LogCapture log;
  RDTCORLogConsole(2, RDTCORLoggingLevel::Warnings, "hidden %d", 1);
  RDTCORLogDebug("hidden too");
  RDTCORLogConsole(1006, RDTCORLoggingLevel::Errors, "Error in nanopb encoding for size: %s", "oops");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[RevaviDataTransport][I-RDTCOR001006] Error in nanopb encoding for size: oops"});
}

}  // namespace
}  // namespace tessera
