// GLProgram: one GLSL ES program made of a vertex and a fragment shader given
// as text. It compiles both shaders when created, binds vertex attributes to
// locations in the order they are added, links on request, looks up uniform
// locations and keeps the compiler and linker logs for diagnosis.
//
// Programs come from the context's program cache
// (PXImageContext::programForVertexShaderString), which hands the same object
// to every filter built from the same two texts; linkedProgram() adds the
// attributes while the program is not yet initialized(), then links it.
//
// Thread-safety: used only on the context queue, with the context it was
// made in current. It has no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessera {

namespace gl {
class ShareGroup;
}

class GLProgram {
 public:
  // Compiles both texts and attaches both shaders to a new program (a shader
  // that fails to compile is logged and attached all the same). Never fails;
  // an unusable program fails to link later.
  // REQUIRES: a context current on the calling thread.
  GLProgram(const std::string& vertexShaderString, const std::string& fragmentShaderString);
  // Deletes the shaders and the program, when the calling thread has a
  // context of the program's share group current (otherwise the names die
  // with the share group).
  ~GLProgram();
  GLProgram(const GLProgram&) = delete;
  GLProgram& operator=(const GLProgram&) = delete;

  // Whether the vertex shader's only position is the "position" attribute as
  // given (`gl_Position = position;`, once): its quad lands where the
  // vertices put it.
  bool keepsPositions() const { return keepsPositions_; }

  // Appends the attribute and binds it to its position in the list; a name
  // already added changes nothing. Takes effect at the next link().
  void addAttribute(const std::string& attributeName);
  // The attribute's position in the list, 0xFFFFFFFF when it was not added.
  uint32_t attributeIndex(const std::string& attributeName) const;
  // The uniform's location in the linked program, -1 when it has none.
  int32_t uniformIndex(const std::string& uniformName) const;

  // Links. On success deletes the shader objects, marks the program
  // initialized and returns true; on failure returns false and keeps the
  // linker's log in programLog().
  bool link();
  // Makes the program current (glUseProgram). Callers normally go through
  // PXImageContext::setActiveShaderProgram, which skips redundant switches.
  void use();
  // Validates the program; stores GL's log, when it has one, in programLog().
  void validate();

  bool initialized() const { return initialized_; }
  void setInitialized(bool initialized) { initialized_ = initialized; }
  const std::string& vertexShaderLog() const { return vertexShaderLog_; }
  void setVertexShaderLog(const std::string& log) { vertexShaderLog_ = log; }
  const std::string& fragmentShaderLog() const { return fragmentShaderLog_; }
  void setFragmentShaderLog(const std::string& log) { fragmentShaderLog_ = log; }
  const std::string& programLog() const { return programLog_; }
  void setProgramLog(const std::string& log) { programLog_ = log; }

  // GL names: the program, and the shaders (0 once deleted by link()).
  uint32_t program() const { return program_; }
  uint32_t vertShader() const { return vertShader_; }
  uint32_t fragShader() const { return fragShader_; }

 private:
  // Compiles `text` into a new shader of `type`, storing its name in
  // *shader. Returns false, keeping the compiler's log, when it fails.
  bool compileShader(uint32_t* shader, uint32_t type, const char* text);

  std::vector<std::string> attributes_;
  bool keepsPositions_ = false;
  uint32_t program_ = 0;
  uint32_t vertShader_ = 0;
  uint32_t fragShader_ = 0;
  bool initialized_ = false;
  std::string vertexShaderLog_;
  std::string fragmentShaderLog_;
  std::string programLog_;
  std::shared_ptr<gl::ShareGroup> shareGroup_;  // where the GL names live
};

// The one way a program from the cache is made ready: unless it is linked
// already, `addAttributes` names its attributes and it is linked. Returns the
// program, or null after logging its link log and both compile logs when it
// does not link (every user then draws nothing rather than failing).
// REQUIRES: the program's context current on the calling thread.
std::shared_ptr<GLProgram> linkedProgram(std::shared_ptr<GLProgram> program,
                                         const std::function<void(GLProgram&)>& addAttributes);
// The attributes of a textured quad, in this order: "position" and
// "inputTextureCoordinate".
void addTexturedQuadAttributes(GLProgram& program);

}  // namespace tessera
