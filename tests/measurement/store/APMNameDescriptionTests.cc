#include <gtest/gtest.h>

#include <string>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/store/APMNameMaps.h"
#include "platform/runtime/Runtime.h"
#include "support/utilities/RULLogger.h"

namespace tessera {
namespace {

// Display forms depend on the monitor's debug mode and on the analytics
// interface being present; each test sets both and puts debug mode back.
class APMNameDescriptionTest : public testing::Test {
 protected:
  void SetUp() override { APMAEU::setIsFASForTesting(false); }
  void TearDown() override {
    APMMeasurement::monitor()->setDebugModeEnabled(false);
    RULLoggerSetLevel(5);
    APMAEU::setIsFASForTesting(std::nullopt);
  }
  // The class stays registered for the rest of this process.
  static void makeAnalyticsInterfacePresent() {
    if (!runtime::lookUpClass("RUDAnalytics"))
      runtime::registerClassPair(runtime::allocateClassPair(nullptr, "RUDAnalytics"));
    ASSERT_NE(runtime::lookUpClass("RUDAnalytics"), nullptr);
  }
};

TEST_F(APMNameDescriptionTest, InternalNamesShowTheirPublicNamesOnlyInDebugMode) {
  struct Case {
    std::string (*describe)(std::string_view);
    const char* name;
    const char* debug;  // the display form in debug mode; the name as it is otherwise
  };
  const Case cases[] = {
      {APMEventNameDescription, "_f", "first_open (_f)"},
      {APMEventNameDescription, "_cmp", "ga_campaign (_cmp)"},  // the unprefixed public name wins
      {APMEventNameDescription, "_zz", "_zz"},                  // unknown
      {APMEventNameDescription, "purchase", "purchase"},        // public already
      {APMEventNameDescription, "", ""},
      {APMParameterNameDescription, "_sn", "ga_screen (_sn)"},
      {APMParameterNameDescription, "_did", "ga_dedupe_id (_did)"},
      {APMUserPropertyNameDescription, "_id", "user_id (_id)"},
      {APMUserPropertyNameDescription, "_ln", "vevivide_last_notification (_ln)"},  // the only public name
  };
  makeAnalyticsInterfacePresent();
  for (bool debug : {false, true}) {
    APMMeasurement::monitor()->setDebugModeEnabled(debug);
    ASSERT_EQ(APMMeasurement::monitor()->isDebugModeEnabled(), debug);
    for (const Case& c : cases)
      EXPECT_EQ(c.describe(c.name), debug ? c.debug : c.name) << c.name << (debug ? " in debug mode" : "");
  }
  EXPECT_EQ(APMNameDescription("_f", {}), "_f");
}

TEST_F(APMNameDescriptionTest, ExperimentPropertiesShowAlways) {
  EXPECT_EQ(APMUserPropertyNameDescription("_exp_123"), "experiment_id (_exp_123)");
  EXPECT_EQ(APMUserPropertyNameDescription("_id"), "_id");
}

TEST_F(APMNameDescriptionTest, ParametersDescription) {
  APMParameters parameters = {{"_err", APMValue(int64_t{4})},
                              {"_sn", APMValue(std::string("Main"))},
                              {"Zeta", APMValue(2.5)},
                              {"alpha", APMValue(int64_t{1})}};
  EXPECT_EQ(APMParametersDescription(parameters), "{Zeta = 2.5; _err = 4; _sn = Main; alpha = 1; }");

  makeAnalyticsInterfacePresent();
  APMMeasurement::monitor()->setDebugModeEnabled(true);
  // Sorted by the whole line without regard to case; the error code named.
  EXPECT_EQ(APMParametersDescription(parameters),
            "{\n"
            "    alpha = 1;\n"
            "    ga_error (_err) = InvalidParameterValue (4);\n"
            "    ga_screen (_sn) = Main;\n"
            "    Zeta = 2.5;\n"
            "}");
  // A code without a name shows bare.
  EXPECT_EQ(APMParametersDescription({{"_err", APMValue(int64_t{26})}}), "{\n    ga_error (_err) = 26;\n}");
  EXPECT_EQ(APMParametersDescription({}), "{\n}");
}

}  // namespace
}  // namespace tessera
