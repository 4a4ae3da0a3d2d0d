// PXImageFilter: a single-pass shader filter, the building block of every
// image operation. It is a target (PXImageInput) and a source
// (PXImageOutput) at once: for each incoming frame it draws one full-screen
// quad with its program into a framebuffer from the pool and passes that
// framebuffer on to its own targets.
//
// Programs are shared between filters built from the same shader texts, so
// a filter's uniform values would leak into its twins. Every uniform set
// through the setters below is therefore recorded as a small action that is
// replayed before each of this filter's draws.
//
// Writing a filter: derive, inherit the constructor, and give the class a
// create() that allocates the object, runs initWithFragmentShaderFromString()
// (or the two-text form) with the class's shader text, looks up each uniform
// once with uniformIndex(), and sets each default through its own setter:
//
//   class PXImageBrightnessFilter : public PXImageFilter {
//    public:
//     using PXImageFilter::PXImageFilter;
//     static std::shared_ptr<PXImageBrightnessFilter> create() {
//       auto filter = allocate<PXImageBrightnessFilter>();
//       filter->initWithFragmentShaderFromString(kBrightnessFragmentShaderText);
//       filter->brightnessUniform_ = filter->uniformIndex("brightness");
//       filter->setBrightness(0.0);
//       return filter;
//     }
//     void setBrightness(double brightness) {
//       brightness_ = brightness;
//       setFloat(static_cast<float>(brightness), brightnessUniform_, filterProgram());
//     }
//     ...
//   };
//
// Failures (a program that does not link) are logged; the filter stays
// usable and draws nothing but its background colour.
//
// Thread-safety: creation runs its GL part synchronously on the processing
// queue and may be called from any thread. The frame cycle runs on the
// processing queue. Uniform setters, forced sizes, the background colour and
// capture may be called from any thread; setters return at once and take
// effect, in the order called, before the next draw.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "imaging/pipeline/GPUTypes.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageOutput.h"

namespace tessera {

namespace dispatch {
class Semaphore;
}

class GLProgram;

class PXImageFilter : public PXImageOutput, public PXImageInput {
 public:
  explicit PXImageFilter(ConstructionKey key);
  using PXImageOutput::addTarget;

  // A copy filter (passthrough fragment shader).
  static std::shared_ptr<PXImageFilter> create();
  static std::shared_ptr<PXImageFilter> createWithFragmentShaderFromString(const std::string& fragmentShaderString);
  static std::shared_ptr<PXImageFilter> createWithVertexShaderFromString(const std::string& vertexShaderString,
                                                                        const std::string& fragmentShaderString);
  ~PXImageFilter() override;

  // PXImageInput. The base filter has one input and ignores the index.
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) override;
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                           int64_t textureIndex) override;
  int64_t nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  ui::Size maximumOutputSize() const override { return ui::Size{}; }
  // The first call passes endProcessing() on to every target; later calls
  // do nothing.
  void endProcessing() override;
  bool shouldIgnoreUpdatesToThisTarget() const override { return PXImageOutput::shouldIgnoreUpdatesToThisTarget(); }
  bool enabled() const override { return PXImageOutput::enabled(); }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool newValue) override { currentlyReceivingMonochromeInput_ = newValue; }
  bool currentlyReceivingMonochromeInput() const { return currentlyReceivingMonochromeInput_; }

  // Draws once into a new output framebuffer (eight vertex floats, eight
  // texture-coordinate floats). REQUIRES: on the processing queue.
  virtual void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates);
  // Hands the output to the targets (size, framebuffer, then new frame).
  virtual void informTargetsAboutNewFrameAtTime(const media::MediaTime& frameTime);
  // The size of the output framebuffer: the input size, capped by
  // maximumOutputSize() when the input is at least as wide.
  virtual ui::Size sizeOfFBO() const;
  // The size announced to targets.
  virtual ui::Size outputFrameSize() const { return inputTextureSize_; }
  // Called with sizeOfFBO() whenever the input size is set; for filters
  // whose uniforms follow the size.
  virtual void setupFilterForSize(ui::Size filterFrameSize);

  // A non-zero size fixes the output size; zero returns to following the
  // input.
  void forceProcessingAtSize(ui::Size frameSize) override;
  // A non-zero size bounds the output, keeping the input's aspect; zero
  // returns to following the input.
  void forceProcessingAtSizeRespectingAspectRatio(ui::Size frameSize) override;

  // The eight texture-coordinate floats of a rotation (row 0 for anything
  // outside 1-7), for the quad's vertices (-1,-1) (1,-1) (-1,1) (1,1).
  static const float* textureCoordinatesForRotation(GPUTextureRotation rotationMode);
  // The quad every draw uses, as eight floats.
  static const float* fullScreenQuadVertices();
  // The size with width and height swapped when the input's rotation does.
  virtual ui::Size rotatedSize(ui::Size sizeToRotate, int64_t textureIndex) const;
  // A point in normalised coordinates as the rotation moves it.
  ui::Point rotatedPoint(ui::Point pointToRotate, GPUTextureRotation rotation) const;
  GPUTextureRotation inputRotation() const { return inputRotation_; }

  // The colour the output shows where a draw leaves it uncovered (transparent
  // black at first). A draw that covers the whole output with opaque writes
  // (the full-screen quad, positions kept by the vertex shader, no blending)
  // shows none of it, so such a draw skips the clear.
  void setBackgroundColorRed(float redComponent, float green, float blue, float alpha);
  // While set, frames release their input and draw nothing.
  bool preventRendering() const { return preventRendering_; }
  void setPreventRendering(bool preventRendering) { preventRendering_ = preventRendering; }

  // Arms the capture of the next drawn frame.
  void useNextFrameForImageCapture() override;
  // Waits at most 3 seconds for the armed frame and returns it as an image
  // (premultiplied RGBA) that holds the frame's framebuffer until released;
  // the null image on time-out. Called on the processing queue it can only
  // find a frame drawn before the call.
  ui::Image newCGImageFromCurrentlyProcessedOutput() override;

  // Uniform setters: each records an action for the uniform's location that
  // makes the GL call with the value given now, and runs it; the action is
  // replayed before every later draw.
  void setFloat(float floatValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram);
  void setInteger(int32_t intValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram);
  void setPoint(ui::Point pointValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram);
  void setSize(ui::Size sizeValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram);
  void setVec3(GPUVector3 vectorValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram);
  void setVec4(GPUVector4 vectorValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram);
  void setMatrix3f(const GPUMatrix3x3& matrix, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram);
  void setMatrix4f(const GPUMatrix4x4& matrix, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram);
  // The `length` floats are copied now.
  void setFloatArray(const float* arrayValue, uint32_t length, int32_t uniform,
                     const std::shared_ptr<GLProgram>& shaderProgram);
  // The same by uniform name, in this filter's program.
  void setInteger(int32_t newInteger, const std::string& uniformName);
  void setFloat(float newFloat, const std::string& uniformName);
  void setSize(ui::Size newSize, const std::string& uniformName);
  void setPoint(ui::Point newPoint, const std::string& uniformName);
  void setFloatVec3(GPUVector3 newVec3, const std::string& uniformName);
  void setFloatVec4(GPUVector4 newVec4, const std::string& uniformName);
  void setFloatArray(const float* array, uint32_t count, const std::string& uniformName);

  // Records `action` for the location (replacing the earlier one) and runs
  // it. REQUIRES: on the processing queue.
  virtual void setAndExecuteUniformStateCallbackAtIndex(int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram,
                                                        std::function<void()> action);
  // Replays every recorded action. REQUIRES: on the processing queue.
  virtual void setUniformsForProgramAtIndex(uint32_t programIndex);

  // Whether this filter's draw reads its (first) input only at the input's
  // texel centres whenever input and output have the same size: 3x3
  // neighbourhoods one texel apart, a lookup's image. There nearest filtering
  // reads exactly what linear filtering would, at about half the cost, so
  // such draws sample the input with it. False here.
  virtual bool samplesInputAtTexelCentres() const { return false; }

  // The filter's program; null when it failed to link.
  const std::shared_ptr<GLProgram>& filterProgram() const { return filterProgram_; }
  // The location of a uniform in filterProgram() (-1 when it has none or
  // there is no program). May be called from any thread.
  int32_t uniformIndex(const std::string& uniformName) const;

  // Nearest filtering for the draws of one input. Pooled textures are read
  // by every target of a frame, so the filtering the texture had is given
  // back after the draw (a draw keeps the filtering it was issued with).
  // begin() works on the texture bound to the active unit, end() on the one
  // bound to `unit`. REQUIRES: the driver lock, both calls in one hold of it.
  class NearestSampling {
   public:
    void begin();
    void end(uint32_t unit);

   private:
    int32_t minFilter_ = 0;
    int32_t magFilter_ = 0;
    bool changed_ = false;
  };

 protected:
  // The designated set-up: compiles and links (or reuses) the program of
  // the two texts and looks up the attributes and the input texture.
  virtual void initWithVertexShaderFromString(const std::string& vertexShaderString,
                                              const std::string& fragmentShaderString);
  // The designated set-up with defaultVertexShaderText. Filters with another
  // vertex shader override it.
  virtual void initWithFragmentShaderFromString(const std::string& fragmentShaderString);
  // Adds "position" and "inputTextureCoordinate" (locations 0 and 1).
  // Filters with more inputs add theirs after these.
  virtual void initializeAttributes();
  // The input hooks of a draw, for filters with more than one input. The
  // first input is bound to texture unit 2 by the draw itself; this binds
  // the others (units 3, 4, ...) with their coordinate arrays. Nothing here.
  // REQUIRES: on the processing queue.
  virtual void bindAdditionalInputs();
  // Gives back the locks this filter holds on its inputs once a frame is
  // drawn or dropped: here the first input's.
  virtual void unlockInputs();
  // Hops to the processing queue, makes the program active and records the
  // action for the location.
  void setUniformAction(int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram, std::function<void()> action);
  // Capture steps of a draw, for filters that draw in their own way. While
  // a capture is armed: holdForCapture() takes the capture lock on the
  // frame's final output (giving back the lock of an earlier armed frame
  // nobody captured); signalCaptureIfArmed(), at the end of the draw, lets
  // the waiting capture go, once per arming.
  // REQUIRES: on the processing queue.
  void holdForCapture(const std::shared_ptr<PXImageFramebuffer>& output);
  void signalCaptureIfArmed();

  // Whether a draw of `vertices` with `program` writes every output pixel: a
  // program, the full-screen quad, a vertex shader that keeps the positions
  // and blending off. REQUIRES: on the processing queue.
  static bool drawCoversOutput(const GLProgram* program, const float* vertices);
  // Whether a draw at `textureCoordinates` into an output of sizeOfFBO()
  // reads `input`, turned by `rotation`, at its texel centres only:
  // samplesInputAtTexelCentres(), a rotation's coordinates over the
  // full-screen quad and an input of the output's size once turned.
  bool readsTexelCentres(const PXImageFramebuffer* input, GPUTextureRotation rotation, const float* vertices,
                         const float* textureCoordinates) const;

  std::shared_ptr<PXImageFramebuffer> firstInputFramebuffer_;
  std::shared_ptr<GLProgram> filterProgram_;
  int32_t filterPositionAttribute_ = 0;
  int32_t filterTextureCoordinateAttribute_ = 1;
  int32_t filterInputTextureUniform_ = -1;
  float backgroundColorRed_ = 0.0f;
  float backgroundColorGreen_ = 0.0f;
  float backgroundColorBlue_ = 0.0f;
  float backgroundColorAlpha_ = 0.0f;
  bool isEndProcessing_ = false;
  GPUTextureRotation inputRotation_ = GPUTextureRotationNone;
  bool currentlyReceivingMonochromeInput_ = false;
  std::unordered_map<int32_t, std::function<void()>> uniformStateRestorationBlocks_;
  std::unique_ptr<dispatch::Semaphore> imageCaptureSemaphore_;
  std::atomic<bool> preventRendering_{false};
  // Capture bookkeeping, on the processing queue: the output that holds the
  // capture lock until an image takes it, and whether the armed capture has
  // been signalled.
  std::shared_ptr<PXImageFramebuffer> captureFramebuffer_;
  bool captureSignalled_ = false;
};

}  // namespace tessera
