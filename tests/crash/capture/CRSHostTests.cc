/*
 * Writes one host record to a file, closes it, reads it back through the section reader and checks
 * the fields against what the system itself reports: uname, the DMI product name and the device
 * layer. A last look at the raw text checks the order of some keys.
 */
#include "crash/capture/CRSHost.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "platform/system/Device.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

TEST(CRSHostTest, TheHostSectionDescribesThisMachine) {
  const std::string path = test::homePath() + "/metadata.crsrecord";
  CRSFile file;
  ASSERT_TRUE(CRSFileInit(&file, path.c_str(), false));
  EXPECT_TRUE(CRSHostRecord(&file));
  CRSFileClose(&file);
  auto sections = CRSFileReadSections(path.c_str(), false, nullptr);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 1u);
  const auto& host = (*sections)[0][CRSRecordSection::kHost];

  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(host[CRSRecordKey::kModel], names.machine);
  EXPECT_EQ(host[CRSRecordKey::kOsBuildVersion], std::string(names.release) + " " + names.version);
  std::ifstream dmi("/sys/class/dmi/id/product_name");
  std::string product;
  // Without a DMI entry the stream fails to open and getline leaves product empty; the record must
  // then hold "(failed)" rather than an empty string.
  std::getline(dmi, product);
  EXPECT_EQ(host[CRSRecordKey::kMachine], product.empty() ? "(failed)" : product);
  EXPECT_EQ(host[CRSRecordKey::kPlatform], "ios");
  EXPECT_EQ(host[CRSRecordKey::kLocale], system::localeIdentifier());
  const CRSOSVersion version = CRSHostGetOSVersion();
  EXPECT_EQ(version.major, system::systemMajorVersion());
  EXPECT_EQ(host[CRSRecordKey::kOsDisplayVersion],
            std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch));
  // Keys in their order.
  std::ifstream in(path);
  // Order is checked in the raw first line, since looking values up by key tells nothing about it.
  std::string line;
  std::getline(in, line);
  EXPECT_LT(line.find("\"model\""), line.find("\"machine\""));
  EXPECT_LT(line.find("\"os_display_version\""), line.find("\"platform\""));
}

}  // namespace
}  // namespace tessera
