/*
 * Shader texts become a linked GL program in stages: the constructor compiles and attaches,
 * attributes are then bound to locations, and linking makes those bindings take effect. Compile
 * failures do not stop construction; they surface when link() fails, and linkedProgram() then logs
 * what was collected on the way. The share group remembered at construction decides whether the
 * destructor may delete the GL names.
 */
#include "imaging/pipeline/GLProgram.h"

#include <algorithm>

#include "imaging/pipeline/PXImageLog.h"
#include "platform/gl/Context.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

std::string infoLog(GLuint object, bool isProgram) {
  GLint length = 0;
  if (isProgram) {
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
  } else {
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
  }
  if (length < 1) return std::string();
  std::string log(static_cast<size_t>(length), '\0');
  GLsizei written = 0;
  if (isProgram) {
    glGetProgramInfoLog(object, length, &written, log.data());
  } else {
    glGetShaderInfoLog(object, length, &written, log.data());
  }
  // GL's reported length counts the terminating null but the written count does not, so this trims
  // the string to the text alone.
  log.resize(static_cast<size_t>(std::max<GLsizei>(written, 0)));
  return log;
}

}  // namespace

GLProgram::GLProgram(const std::string& vertexShaderString, const std::string& fragmentShaderString) {
  if (auto context = gl::Context::current()) shareGroup_ = context->shareGroup();
  const size_t position = vertexShaderString.find("gl_Position");
  // A plain text match, so it errs towards false: `gl_Position=position;` without spaces does not
  // count, nor does a text that mentions gl_Position a second time, even in a comment. The 23 is
  // the length of the compared statement and must change with it.
  keepsPositions_ = position != std::string::npos &&
                    vertexShaderString.compare(position, 23, "gl_Position = position;") == 0 &&
                    vertexShaderString.find("gl_Position", position + 1) == std::string::npos;
  program_ = glCreateProgram();
  if (!compileShader(&vertShader_, GL_VERTEX_SHADER, vertexShaderString.c_str())) {
    pxImageLog("Failed to compile vertex shader");
  }
  if (!compileShader(&fragShader_, GL_FRAGMENT_SHADER, fragmentShaderString.c_str())) {
    pxImageLog("Failed to compile fragment shader");
  }
  // A name is zero here when the text was empty or GL could not create the shader; one that merely
  // failed to compile still has a name and is attached.
  if (vertShader_ != 0) glAttachShader(program_, vertShader_);
  if (fragShader_ != 0) glAttachShader(program_, fragShader_);
}

GLProgram::~GLProgram() {
  // GL names are per share group: deleting them with an unrelated context
  // current would delete someone else's objects.
  auto context = gl::Context::current();
  if (!context || context->shareGroup() != shareGroup_) return;
  if (vertShader_ != 0) glDeleteShader(vertShader_);
  if (fragShader_ != 0) glDeleteShader(fragShader_);
  if (program_ != 0) glDeleteProgram(program_);
}

bool GLProgram::compileShader(uint32_t* shader, uint32_t type, const char* text) {
  if (text == nullptr || *text == '\0') {
    pxImageLog("Failed to load vertex shader");
    return false;
  }
  *shader = glCreateShader(type);
  glShaderSource(*shader, 1, &text, nullptr);
  glCompileShader(*shader);
  GLint status = 0;
  glGetShaderiv(*shader, GL_COMPILE_STATUS, &status);
  if (status == GL_TRUE) return true;
  std::string log = infoLog(*shader, false);
  if (!log.empty()) {
    // The pointer tells which log to fill, so callers must pass the member's own address, not that
    // of a local copy.
    if (shader == &vertShader_) {
      vertexShaderLog_ = log;
    } else {
      fragmentShaderLog_ = log;
    }
  }
  return false;
}

void GLProgram::addAttribute(const std::string& attributeName) {
  if (std::find(attributes_.begin(), attributes_.end(), attributeName) != attributes_.end()) return;
  attributes_.push_back(attributeName);
  // The location is the list index: the first name added gets 0, the second 1. Ignoring repeats
  // keeps one location per name.
  glBindAttribLocation(program_, static_cast<GLuint>(attributes_.size() - 1), attributeName.c_str());
}

uint32_t GLProgram::attributeIndex(const std::string& attributeName) const {
  auto found = std::find(attributes_.begin(), attributes_.end(), attributeName);
  if (found == attributes_.end()) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(found - attributes_.begin());
}

int32_t GLProgram::uniformIndex(const std::string& uniformName) const {
  return glGetUniformLocation(program_, uniformName.c_str());
}

bool GLProgram::link() {
  glLinkProgram(program_);
  GLint status = 0;
  glGetProgramiv(program_, GL_LINK_STATUS, &status);
  if (status == GL_FALSE) {
    // Keep the linker's reason: the caller logs programLog() on failure, and
    // without this it would print nothing.
    std::string log = infoLog(program_, true);
    if (!log.empty()) programLog_ = log;
    return false;
  }
  // The linked program keeps its executable, so the shaders can go. GL holds off the actual
  // deletion while they are attached, and zeroing the names stops the destructor from deleting
  // them again.
  if (vertShader_ != 0) {
    glDeleteShader(vertShader_);
    vertShader_ = 0;
  }
  if (fragShader_ != 0) {
    glDeleteShader(fragShader_);
    fragShader_ = 0;
  }
  initialized_ = true;
  return true;
}

std::shared_ptr<GLProgram> linkedProgram(std::shared_ptr<GLProgram> program,
                                         const std::function<void(GLProgram&)>& addAttributes) {
  // Cached programs are shared, so a later user gets the linked one back untouched; linking again
  // would reset its uniforms. A null program is passed through.
  if (!program || program->initialized()) return program;
  addAttributes(*program);
  if (program->link()) return program;
  pxImageLog("Program link log: %s", program->programLog().c_str());
  pxImageLog("Fragment shader compile log: %s", program->fragmentShaderLog().c_str());
  pxImageLog("Vertex shader compile log: %s", program->vertexShaderLog().c_str());
  return nullptr;
}

// The order fixes the locations on a fresh program: 0 for the position and 1 for the texture
// coordinate.
void addTexturedQuadAttributes(GLProgram& program) {
  program.addAttribute("position");
  program.addAttribute("inputTextureCoordinate");
}

void GLProgram::use() { glUseProgram(program_); }

void GLProgram::validate() {
  glValidateProgram(program_);
  std::string log = infoLog(program_, true);
  // Replaces a log kept from link(); when GL reports nothing, the earlier text stays.
  if (!log.empty()) programLog_ = log;
}

}  // namespace tessera
