/*
 * Builds programs from shader texts and checks their attribute numbering, linking, failure logs
 * and reuse. GL calls need a current context, so each body goes through one synchronous helper
 * onto the processing queue. Log captures are opened before that call and read once it has
 * returned.
 */
#include "imaging/pipeline/GLProgram.h"

#include <gtest/gtest.h>

#include <memory>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "tests/imaging/pipeline/PipelineTestSupport.h"

namespace tessera {
namespace {

// Runs `body` on the processing queue with the shared context current.
template <class Body>
void onQueue(Body body) {
  // The call returns only after the body has run, so bodies may capture locals by reference. A
  // failing ASSERT inside a body leaves just that lambda, not the test.
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    body();
  });
}

TEST(GLProgramTest, AttributesTakeTheLocationOfTheirFirstAddition) {
  onQueue([] {
    GLProgram program(defaultVertexShaderText, passthroughFragmentShaderText);
    program.addAttribute("position");
    program.addAttribute("inputTextureCoordinate");
    // A repeated name must not take a new slot: position stays 0 and inputTextureCoordinate stays
    // 1.
    program.addAttribute("position");
    EXPECT_EQ(program.attributeIndex("position"), 0u);
    EXPECT_EQ(program.attributeIndex("inputTextureCoordinate"), 1u);
    // A name that was never added gives all bits set, the unsigned form of -1.
    EXPECT_EQ(program.attributeIndex("inputTextureCoordinate2"), 0xFFFFFFFFu);
    ASSERT_TRUE(program.link());
    EXPECT_GE(program.uniformIndex("inputImageTexture"), 0);
    EXPECT_EQ(program.uniformIndex("noSuchUniform"), -1);
  });
}

TEST(GLProgramTest, LinkingDropsTheShadersAndMayBeRepeated) {
  onQueue([] {
    GLProgram program(defaultVertexShaderText, passthroughFragmentShaderText);
    EXPECT_NE(program.vertShader(), 0u);
    EXPECT_NE(program.fragShader(), 0u);
    EXPECT_FALSE(program.initialized());
    ASSERT_TRUE(program.link());
    EXPECT_EQ(program.vertShader(), 0u);
    EXPECT_EQ(program.fragShader(), 0u);
    EXPECT_TRUE(program.initialized());
    // Both shader handles are 0 by now, so the second link has to succeed without them.
    EXPECT_TRUE(program.link());
  });
}

TEST(GLProgramTest, CompileAndLinkFailuresKeepTheirLogs) {
  test::LogCapture log;
  onQueue([] {
    // The undeclared identifier breaks only the fragment shader. Construction still completes, and
    // the failure shows in the log and again when linking.
    GLProgram program(defaultVertexShaderText, "void main() { gl_FragColor = notDeclared; }");
    EXPECT_FALSE(program.fragmentShaderLog().empty());
    EXPECT_TRUE(program.vertexShaderLog().empty());
    EXPECT_FALSE(program.link());
    EXPECT_FALSE(program.initialized());
    EXPECT_FALSE(program.programLog().empty());  // the linker's reason, for the caller to log
  });
  EXPECT_TRUE(log.contains("Failed to compile fragment shader"));
  EXPECT_FALSE(log.contains("Failed to compile vertex shader"));

  test::LogCapture missing;
  onQueue([] {
    // Empty text counts as a load failure, with its own message, and leaves the handle at 0.
    GLProgram program("", passthroughFragmentShaderText);
    EXPECT_EQ(program.vertShader(), 0u);
    EXPECT_FALSE(program.link());
  });
  EXPECT_TRUE(missing.contains("Failed to load vertex shader"));
}

TEST(GLProgramTest, LinkedProgramNamesAttributesOnceAndGivesNothingForAProgramThatDoesNotLink) {
  test::LogCapture log;
  onQueue([] {
    auto program = std::make_shared<GLProgram>(defaultVertexShaderText, passthroughFragmentShaderText);
    int additions = 0;
    auto addAttributes = [&](GLProgram& target) {
      ++additions;
      addTexturedQuadAttributes(target);
    };
    EXPECT_EQ(linkedProgram(program, addAttributes), program);
    EXPECT_EQ(program->attributeIndex("inputTextureCoordinate"), 1u);
    // A program the cache hands out again is linked already: it is left as it is.
    EXPECT_EQ(linkedProgram(program, addAttributes), program);
    EXPECT_EQ(additions, 1);

    auto broken = std::make_shared<GLProgram>(defaultVertexShaderText, "void main() { gl_FragColor = notDeclared; }");
    EXPECT_EQ(linkedProgram(broken, addTexturedQuadAttributes), nullptr);
  });
  EXPECT_TRUE(log.contains("Program link log: "));
  EXPECT_TRUE(log.contains("Fragment shader compile log: "));
  EXPECT_TRUE(log.contains("notDeclared"));
  // This line is expected even though the vertex shader compiled.
  EXPECT_TRUE(log.contains("Vertex shader compile log: "));
}

}  // namespace
}  // namespace tessera
