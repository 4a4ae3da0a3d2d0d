#include "imaging/pipeline/PXImageYUVConversion.h"

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {

bool prepareYUVConversionProgram(const char* fragmentShaderText, std::shared_ptr<GLProgram>& program,
                                 const PXImageYUVConversionLocations& locations) {
  PXImageContext::useImageProcessingContext();
  program = PXImageContext::sharedImageProcessingContext()->programForVertexShaderString(defaultVertexShaderText,
                                                                                         fragmentShaderText);
  if (!program->initialized()) {
    program->addAttribute("position");
    program->addAttribute("inputTextureCoordinate");
    if (!program->link()) {
      pxImageLog("Program link log: %s", program->programLog().c_str());
      pxImageLog("Fragment shader compile log: %s", program->fragmentShaderLog().c_str());
      pxImageLog("Vertex shader compile log: %s", program->vertexShaderLog().c_str());
      program.reset();
      return false;
    }
  }
  locations.positionAttribute = static_cast<int32_t>(program->attributeIndex("position"));
  locations.textureCoordinateAttribute = static_cast<int32_t>(program->attributeIndex("inputTextureCoordinate"));
  locations.luminanceTextureUniform = program->uniformIndex("luminanceTexture");
  locations.chrominanceTextureUniform = program->uniformIndex("chrominanceTexture");
  locations.matrixUniform = program->uniformIndex("colorConversionMatrix");
  PXImageContext::setActiveShaderProgram(program);
  glEnableVertexAttribArray(static_cast<GLuint>(locations.positionAttribute));
  glEnableVertexAttribArray(static_cast<GLuint>(locations.textureCoordinateAttribute));
  return true;
}

}  // namespace tessera
