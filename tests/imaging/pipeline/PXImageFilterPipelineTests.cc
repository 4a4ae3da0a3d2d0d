// The filter pipeline: filter classes found by name, configuration literals
// and dictionaries, the chain's wiring, and a chain built from a
// property-list file that keeps delivering frames while it is changed.
#include "imaging/pipeline/PXImageFilterPipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFilterConfiguration.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/foundation/PropertyList.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

using foundation::Value;
using test::LogCapture;
using test::TestImageSource;
using test::TestSink;

// Counts the calls of create(). The tests share it, so a check has to compare it with a value read
// earlier in the same test, not with zero.
std::atomic<int> tintFiltersMade{0};

// Multiplies every pixel by a tint. Its setters take one of each kind a
// configuration can give and record what they were given.
class TintTestFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;
  // Builds a filter that leaves the picture as it is until a tint is set. The shader comes first,
  // because a uniform can be looked up only in a built program, and setTint() needs the location
  // found there.
  static std::shared_ptr<TintTestFilter> create() {
    ++tintFiltersMade;
    auto filter = allocate<TintTestFilter>();
    filter->initWithFragmentShaderFromString(PXIMAGE_SHADER_TEXT(
        varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform lowp vec4 tint;
        void main() { gl_FragColor = texture2D(inputImageTexture, textureCoordinate) * tint; }));
    filter->tintUniform_ = filter->uniformIndex("tint");
    // White multiplies each channel by one. This call also gives tint_ its first value, as the
    // field is declared without an initializer.
    filter->setTint(GPUVector4{1.0f, 1.0f, 1.0f, 1.0f});
    return filter;
  }

  // Keeps a copy for the tests to read and sends the same value to the shader, so both the
  // recorded argument and the rendered pixels can be checked.
  void setTint(GPUVector4 tint) {
    tint_ = tint;
    setVec4(tint, tintUniform_, filterProgram());
  }
  // Takes three arguments, which a configuration gives as an array of three floats. Alpha is fixed
  // at one: float(0.5), float(1), float(0.25) become the tint 0.5, 1, 0.25, 1.
  void setColorRed(float red, float green, float blue) { setTint(GPUVector4{red, green, blue, 1.0f}); }
  void setStrength(double strength) { strength_ = strength; }
  void setCenter(ui::Point point) { center_ = point; }
  // A size has no literal of its own here. A CGPoint literal fills it, with the first number as
  // the width and the second as the height.
  void setExtent(ui::Size size) { extent_ = size; }
  void setName(const std::string& name) { name_ = name; }
  void setPoints(const std::vector<ui::Point>& points) { points_ = points; }
  void setWeights(const std::vector<double>& weights) { weights_ = weights; }
  // The count is unsigned, so the parser must refuse float(-1) for it, while float(3.9) arrives as
  // 3.
  void setPasses(uint32_t passes) { passes_ = passes; }
  // Takes no argument. Counting the calls, rather than setting a flag, shows whether it ran
  // exactly once.
  void reset() { ++resets_; }

  GPUVector4 tint_;
  // Starts at a value that no test configures, so a setter that did not run can be told from one
  // that did.
  double strength_ = -1.0;
  ui::Point center_;
  ui::Size extent_;
  std::string name_;
  std::vector<ui::Point> points_;
  std::vector<double> weights_;
  uint32_t passes_ = 0;
  int resets_ = 0;

 private:
  // Location of the tint uniform in this filter's program, -1 until create() has looked it up.
  int32_t tintUniform_ = -1;
};

// Attribute keys in a configuration are matched against these strings, colons included. A setter
// left out of this list cannot be reached from a configuration, even if it is public.
PXIMAGE_REGISTER_FILTER(TintTestFilter, {"setTint:", &TintTestFilter::setTint},
                        {"setColorRed:green:blue:", &TintTestFilter::setColorRed},
                        {"setStrength:", &TintTestFilter::setStrength}, {"setCenter:", &TintTestFilter::setCenter},
                        {"setExtent:", &TintTestFilter::setExtent}, {"setName:", &TintTestFilter::setName},
                        {"setPoints:", &TintTestFilter::setPoints}, {"setWeights:", &TintTestFilter::setWeights},
                        {"setPasses:", &TintTestFilter::setPasses}, {"reset", &TintTestFilter::reset});

// A class with no setters at all, registered through a base-class factory.
class PlainTestFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;
  // Draws its input unchanged, which suits tests that look at the wiring and not at the pixels.
  static std::shared_ptr<PlainTestFilter> create() {
    auto filter = allocate<PlainTestFilter>();
    filter->initWithFragmentShaderFromString(passthroughFragmentShaderText);
    return filter;
  }
};

PXIMAGE_REGISTER_FILTER(PlainTestFilter);

// Leaves the "Attributes" key out when no attributes are given. An empty array is not null, so it
// is stored, and the "attributes not a dictionary" case depends on that.
Value filterEntry(const std::string& name, Value attributes = Value()) {
  Value entry = Value::dictionary({{"FilterName", name}});
  if (!attributes.isNull()) entry.set("Attributes", std::move(attributes));
  return entry;
}

Value configurationOf(std::initializer_list<Value> entries) {
  return Value::dictionary({{"Filters", Value::array(entries)}});
}

// at() throws for an index past the end, and the cast gives null for a filter of another class, so
// the result has to be checked before use.
std::shared_ptr<TintTestFilter> tintAt(const PXImageFilterPipeline& pipeline, size_t index) {
  return std::dynamic_pointer_cast<TintTestFilter>(pipeline.filters().at(index));
}

TEST(PXImageFilterRegistryTest, FindsRegisteredClassesAndRefusesASecondClassOfTheSameName) {
  std::vector<std::string> names = PXImageFilterRegistry::registeredFilterNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "TintTestFilter"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "PlainTestFilter"), names.end());

  const auto* tint = PXImageFilterRegistry::filterClassNamed("TintTestFilter");
  ASSERT_NE(tint, nullptr);
  EXPECT_NE(tint->setterNamed("setStrength:"), nullptr);
  // Without its colon this is a different name and finds nothing.
  EXPECT_EQ(tint->setterNamed("setStrength"), nullptr);
  EXPECT_EQ(PXImageFilterRegistry::filterClassNamed("PXImageNoSuchFilter"), nullptr);
  EXPECT_EQ(PXImageFilterRegistry::createFilterNamed("PXImageNoSuchFilter"), nullptr);

  // The refused factory returns null, so a non-null filter from the check after this one proves
  // that the first registration is still in place.
  EXPECT_FALSE(PXImageFilterRegistry::registerFilterClass("TintTestFilter", [] { return nullptr; }, {}));
  EXPECT_TRUE(static_cast<bool>(PXImageFilterRegistry::filterClassNamed("TintTestFilter")->factory()));
}

TEST(PXImageFilterConfigurationTest, ReadsLiterals) {
  struct Case {
    const char* literal;
    PXImageFilterArgument expected;
  };
  // Expected decimals go through float because the comparisons below are exact: 0.1f widened to
  // double is not equal to 0.1. Values such as 2 or -15 are the same in both precisions and need
  // no cast.
  const Case cases[] = {
      {"float(2)", 2.0},
      {"float(0.1)", static_cast<double>(0.1f)},  // read in single precision
      {"float( -1.5e1 )", -15.0},
      {"float(+3)", 3.0},
      {"CGPoint(0.3, 0.7)", ui::Point{static_cast<double>(0.3f), static_cast<double>(0.7f)}},
      {"CGPoint(1,2,3)", ui::Point{1.0, 3.0}},  // the first and the last value
      {"CGPoint(1,\n 2)", ui::Point{1.0, 2.0}},
      {"NSString(lookup.png)", std::string("lookup.png")},
      {"NSString()", std::string()},
      {"value: float(4) and more", 4.0},  // the first match in the text
      {"float(1\nfloat(6)", 6.0},         // a start that cannot match gives way to a later one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    std::optional<PXImageFilterArgument> parsed = PXImageFilterConfiguration::parseLiteral(c.literal);
    ASSERT_TRUE(parsed.has_value());
    // The kinds must agree before the std::get calls below, which throw when the variant holds
    // something else.
    ASSERT_EQ(parsed->index(), c.expected.index());
    if (auto* point = std::get_if<ui::Point>(&c.expected)) {
      EXPECT_EQ(std::get<ui::Point>(*parsed), *point);
    } else if (auto* number = std::get_if<double>(&c.expected)) {
      EXPECT_EQ(std::get<double>(*parsed), *number);
    } else {
      EXPECT_EQ(std::get<std::string>(*parsed), std::get<std::string>(c.expected));
    }
  }
  // float(1e60) is refused because single precision ends near 3.4e38. A line break before the
  // closing bracket of a float is refused too, although CGPoint accepts one after its comma.
  for (const char* refused : {"int(3)", "float(abc)", "float(2.5x)", "float()", "float(nan)", "float(1e60)",
                              "CGPoint(1)", "CGPoint(1, y)", "float(1", "float(1\n)", "float 1", "",
                              "float(x float(5)"}) {  // matched from the first "float(": the value is "x float(5"
    SCOPED_TRACE(refused);
    EXPECT_FALSE(PXImageFilterConfiguration::parseLiteral(refused).has_value());
  }
}

TEST(PXImageFilterConfigurationTest, RefusesAConfigurationItCannotFullyRead) {
  struct Case {
    const char* why;
    Value configuration;
    const char* reason;
  };
  // One bad part refuses the whole configuration: the "unknown class" row starts with a good
  // entry, and the array row starts with a good float(1), yet neither may give a result.
  const Case cases[] = {
      {"no Filters", Value::dictionary({{"Filter", Value::array()}}), "no \"Filters\""},
      {"Filters not an array", Value::dictionary({{"Filters", "TintTestFilter"}}), "no \"Filters\""},
      {"unknown class", configurationOf({filterEntry("TintTestFilter"), filterEntry("PXImageNoSuchFilter")}),
       "no filter class named"},
      {"no class name", configurationOf({Value::dictionary()}), "no filter class named"},
      {"unknown setter", configurationOf({filterEntry("TintTestFilter", Value::dictionary({{"setBogus:", "float(1)"}}))}),
       "has no operation"},
      {"unknown type", configurationOf({filterEntry("TintTestFilter", Value::dictionary({{"setStrength:", "int(3)"}}))}),
       "unreadable literal"},
      {"type in an array",
       configurationOf({filterEntry("TintTestFilter", Value::dictionary({{"setWeights:", Value::array({"float(1)", "int(3)"})}}))}),
       "unreadable literal"},
      {"point for a number",
       configurationOf({filterEntry("TintTestFilter", Value::dictionary({{"setStrength:", "CGPoint(1, 2)"}}))}),
       "does not take"},
      {"number for a point", configurationOf({filterEntry("TintTestFilter", Value::dictionary({{"setCenter:", "float(1)"}}))}),
       "does not take"},
      {"three numbers for a four-part colour",
       configurationOf({filterEntry("TintTestFilter",
                                    Value::dictionary({{"setTint:", Value::array({"float(1)", "float(1)", "float(1)"})}}))}),
       "does not take"},
      {"negative count", configurationOf({filterEntry("TintTestFilter", Value::dictionary({{"setPasses:", "float(-1)"}}))}),
       "does not take"},
      {"attribute value not text", configurationOf({filterEntry("TintTestFilter", Value::dictionary({{"setStrength:", 0.5}}))}),
       "neither a literal"},
      {"attributes not a dictionary", configurationOf({filterEntry("TintTestFilter", Value::array())}),
       "not a dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string reason;
    EXPECT_FALSE(PXImageFilterConfiguration::parse(c.configuration, &reason).has_value());
    // The reason need only contain the expected phrase, so the parser may put names or values
    // around it. The full text is printed when the check fails.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

TEST(PXImageFilterPipelineTest, ConfigurationCallsEachSetterWithItsTypedArgument) {
  // One filter takes every kind of argument. A list keeps the entries of its setter's own kind, so
  // the string among the points is dropped, and a setter without an argument ignores whatever
  // value stands beside it.
  Value attributes = Value::dictionary({
      {"setStrength:", "float(2)"},
      {"setCenter:", "CGPoint(0.3, 0.7)"},
      {"setExtent:", "CGPoint(640, 480)"},
      {"setName:", "NSString(lookup.png)"},
      {"setPoints:", Value::array({"CGPoint(0, 0)", "NSString(ignored)", "CGPoint(0.5, 0.75)"})},
      {"setWeights:", Value::array({"float(0.25)", "float(4)"})},
      {"setColorRed:green:blue:", Value::array({"float(0.5)", "float(1)", "float(0.25)"})},
      {"setPasses:", "float(3.9)"},
      {"reset", "anything at all"},
  });
  // Source and sink are null here: the filters are still made and configured, with nothing
  // attached at either end.
  auto pipeline =
      PXImageFilterPipeline::createWithConfiguration(configurationOf({filterEntry("TintTestFilter", attributes)}), nullptr, nullptr);
  ASSERT_NE(pipeline, nullptr);
  ASSERT_EQ(pipeline->filters().size(), 1u);
  auto filter = tintAt(*pipeline, 0);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->strength_, 2.0);
  EXPECT_EQ(filter->center_, (ui::Point{static_cast<double>(0.3f), static_cast<double>(0.7f)}));
  EXPECT_EQ(filter->extent_, (ui::Size{640.0, 480.0}));
  EXPECT_EQ(filter->name_, "lookup.png");
  ASSERT_EQ(filter->points_.size(), 2u);
  // The third entry of the array ends up at index 1, since the string between the two points was
  // skipped. The size is asserted first so that this index exists.
  EXPECT_EQ(filter->points_[1], (ui::Point{0.5, 0.75}));
  EXPECT_EQ(filter->weights_, (std::vector<double>{0.25, 4.0}));
  EXPECT_EQ(filter->tint_.one, 0.5f);
  EXPECT_EQ(filter->tint_.three, 0.25f);
  EXPECT_EQ(filter->tint_.four, 1.0f);
  // The fraction of 3.9 is cut off; rounding would have given 4.
  EXPECT_EQ(filter->passes_, 3u);
  EXPECT_EQ(filter->resets_, 1);
}

TEST(PXImageFilterPipelineTest, AFailedParseLogsMakesNoFilterAndWiresNothing) {
  // Has to exist before the call whose message it is to catch.
  LogCapture log;
  auto source = TestImageSource::create(test::solidImage(2, 2, {10, 20, 30, 255}));
  auto sink = std::make_shared<TestSink>();
  const int madeBefore = tintFiltersMade;
  // The first two entries are valid and the third is not. If filters were made during parsing, the
  // count would already have risen by two when the error was met.
  Value configuration = configurationOf({filterEntry("TintTestFilter"), filterEntry("TintTestFilter"),
                                         filterEntry("TintTestFilter", Value::dictionary({{"setStrength:", "int(3)"}}))});
  EXPECT_EQ(PXImageFilterPipeline::createWithConfiguration(configuration, source, sink), nullptr);
  EXPECT_TRUE(log.contains("Sorry, a parsing error occurred."));
  EXPECT_EQ(tintFiltersMade, madeBefore);
  // An empty list shows that the sink was not joined straight to the source either, as it would be
  // for a configuration with no filters.
  EXPECT_TRUE(source->targets().empty());

  std::string missing = test::homePath() + "/no-such-configuration.plist";
  EXPECT_EQ(PXImageFilterPipeline::createWithConfigurationFile(foundation::Url::fileUrlWithPath(missing), source, sink),
            nullptr);
}

TEST(PXImageFilterPipelineTest, EveryRewiringLeavesEachLinkTheOnlyTargetOfItsSource) {
  auto source = TestImageSource::create(test::solidImage(2, 2, {10, 20, 30, 255}));
  auto stray = std::make_shared<TestSink>("stray");
  auto sink = std::make_shared<TestSink>("sink");
  // Attached before the pipeline exists, to show that the pipeline replaces the source's whole
  // target list instead of adding to it.
  source->addTarget(stray);
  auto first = PlainTestFilter::create();
  auto second = PlainTestFilter::create();
  auto pipeline = PXImageFilterPipeline::createWithOrderedFilters({first, second}, source, sink);

  using Targets = std::vector<std::shared_ptr<PXImageInput>>;
  EXPECT_EQ(source->targets(), Targets{first});
  EXPECT_EQ(first->targets(), Targets{second});
  EXPECT_EQ(second->targets(), Targets{sink});

  // With no filters left the source feeds the sink directly, and there is no last filter to take a
  // frame from, so the current frame is null.
  pipeline->removeAllFilters();
  EXPECT_EQ(source->targets(), Targets{sink});
  EXPECT_TRUE(pipeline->currentFilteredFrame().isNull());

  pipeline->addFilter(second);
  // The chain was source, second, sink. Inserting at 0 means the source has to let go of second
  // and take first, while second keeps the sink.
  pipeline->addFilter(first, 0);
  EXPECT_EQ(pipeline->filters(), (PXImageFilterPipeline::FilterList{first, second}));
  EXPECT_EQ(source->targets(), Targets{first});
  EXPECT_EQ(second->targets(), Targets{sink});

  pipeline->addFilter(first, 5);  // beyond the end: nothing changes
  pipeline->removeFilterAtIndex(7);
  EXPECT_EQ(pipeline->filters().size(), 2u);

  // Taking out the head closes the gap: the source moves on to the filter that followed it.
  pipeline->removeFilter(first);
  EXPECT_EQ(source->targets(), Targets{second});

  // An empty "Filters" array is valid, unlike a missing one, and gives a pipeline without filters.
  // Its wiring also pushes out second, which the earlier pipeline had left on the source.
  auto empty = PXImageFilterPipeline::createWithConfiguration(configurationOf({}), source, sink);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->filters().empty());
  EXPECT_EQ(source->targets(), Targets{sink});
}

TEST(PXImageFilterPipelineTest, AChainFromAPropertyListFileKeepsDeliveringFramesWhileChanged) {
  Value configuration = configurationOf({
      filterEntry("TintTestFilter",
                  Value::dictionary({{"setColorRed:green:blue:", Value::array({"float(0.5)", "float(1)", "float(1)"})}})),
      filterEntry("TintTestFilter",
                  Value::dictionary({{"setTint:", Value::array({"float(1)", "float(0.5)", "float(1)", "float(1)"})}})),
  });
  std::string path = test::homePath() + "/chain.plist";
  // The literals are stored as plain strings, so they must come back from the XML unchanged for
  // the chain below to be built.
  ASSERT_TRUE(foundation::PropertyList::writeFile(configuration, path, foundation::PropertyListFormat::Xml));

  auto source = TestImageSource::create(test::solidImage(4, 4, {200, 100, 50, 255}));
  auto sink = std::make_shared<TestSink>();
  auto pipeline = PXImageFilterPipeline::createWithConfigurationFile(foundation::Url::fileUrlWithPath(path), source, sink);
  ASSERT_NE(pipeline, nullptr);
  ASSERT_EQ(pipeline->filters().size(), 2u);

  // Pushes one frame and compares the sink's running total, so a lost or doubled frame shows up as
  // well as a wrong colour. The tolerance of one allows for rounding in the shader. A failed
  // ASSERT leaves this lambda, not the whole test.
  auto expectFrame = [&](int frames, std::array<int, 3> rgb) {
    source->push();
    EXPECT_EQ(sink->frames, frames);
    ASSERT_FALSE(sink->lastFrame.isNull());
    auto pixel = test::at(sink->lastFrame, 2, 2);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel[c], rgb[c], 1) << "channel " << c;
  };
  // The first filter halves red, 200 to 100, and the second halves green, 100 to 50; blue stays at
  // 50.
  expectFrame(1, {100, 50, 50});

  // The new filter has a white tint, so red returns to 200 while the second filter still halves
  // green.
  pipeline->replaceFilterAtIndex(0, TintTestFilter::create());
  expectFrame(2, {200, 50, 50});

  // This removes the last filter, so the sink has to be joined to the white one that remains, and
  // the source's own colours come through.
  pipeline->removeFilterAtIndex(1);
  expectFrame(3, {200, 100, 50});
}

}  // namespace
}  // namespace tessera
