#include "imaging/filters/stylize/PXImageMosaicFilter.h"

#include <algorithm>
#include <utility>

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImagePicture.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Image.h"

namespace tessera {
namespace {

// The cells follow the image's own coordinates, so a turned image keeps
// its cells. Pure black would give tile number numTiles, one past the last
// tile (the row below the tile set); it takes the last, darkest tile.
constexpr const char* kMosaicFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying highp vec2 textureCoordinate; varying highp vec2 textureCoordinate2;
    uniform sampler2D inputImageTexture; uniform sampler2D inputImageTexture2;
    uniform vec2 inputTileSize; uniform vec2 displayTileSize; uniform float numTiles; uniform int colorOn;
    void main() {
      vec2 xy = textureCoordinate2 - mod(textureCoordinate2, displayTileSize);
      vec4 lumcoeff = vec4(0.299, 0.587, 0.114, 0.0);
      vec4 inputColor = texture2D(inputImageTexture2, xy);
      float lum = 1.0 - dot(inputColor, lumcoeff);
      float stepsize = 1.0 / numTiles;
      float lumStep = min((lum - mod(lum, stepsize)) / stepsize, numTiles - 1.0);
      float rowStep = 1.0 / inputTileSize.x;
      float x = mod(lumStep, rowStep);
      float y = floor(lumStep / rowStep);
      vec2 startCoord = vec2(x * inputTileSize.x, y * inputTileSize.y);
      vec2 finalCoord = startCoord + ((textureCoordinate2 - xy) * (inputTileSize / displayTileSize));
      vec4 color = texture2D(inputImageTexture, finalCoord);
      if (colorOn == 1) {
        color = color * inputColor;
      }
      gl_FragColor = color;
    });

ui::Size clampedSize(ui::Size size) {
  return ui::Size{std::clamp(size.width, 0.0, 1.0), std::clamp(size.height, 0.0, 1.0)};
}

ui::Image tileSetImageNamed(const std::string& name) {
  const std::string path = system::Bundle::main()->pathForResource(name, "");
  if (path.empty()) {
    pxImageLog("Tile set %s is missing from the bundle", name.c_str());
    return ui::Image();
  }
  std::string reason;
  ui::Image image = ui::Image::load(path, &reason);
  if (image.isNull()) pxImageLog("Tile set %s cannot be read: %s", name.c_str(), reason.c_str());
  return image;
}

// The tile-set picture's target. The mosaic owns its picture, and a source
// holds its targets strongly, so the picture targets this stand-in, which
// reaches the mosaic through a weak pointer and passes everything on.
class TileSetInput : public PXImageInput {
 public:
  explicit TileSetInput(std::weak_ptr<PXImageInput> mosaic) : mosaic_(std::move(mosaic)) {}

  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t atIndex) override {
    if (auto mosaic = mosaic_.lock()) mosaic->newFrameReadyAtTime(frameTime, atIndex);
  }
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer, int64_t atIndex) override {
    if (auto mosaic = mosaic_.lock()) mosaic->setInputFramebuffer(newInputFramebuffer, atIndex);
  }
  int64_t nextAvailableTextureIndex() const override {
    auto mosaic = mosaic_.lock();
    return mosaic ? mosaic->nextAvailableTextureIndex() : 0;
  }
  void setInputSize(ui::Size newSize, int64_t atIndex) override {
    if (auto mosaic = mosaic_.lock()) mosaic->setInputSize(newSize, atIndex);
  }
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t atIndex) override {
    if (auto mosaic = mosaic_.lock()) mosaic->setInputRotation(newInputRotation, atIndex);
  }
  ui::Size maximumOutputSize() const override {
    auto mosaic = mosaic_.lock();
    return mosaic ? mosaic->maximumOutputSize() : ui::Size{};
  }
  void endProcessing() override {
    if (auto mosaic = mosaic_.lock()) mosaic->endProcessing();
  }
  bool shouldIgnoreUpdatesToThisTarget() const override {
    auto mosaic = mosaic_.lock();
    return mosaic && mosaic->shouldIgnoreUpdatesToThisTarget();
  }
  bool enabled() const override {
    auto mosaic = mosaic_.lock();
    return mosaic && mosaic->enabled();
  }
  bool wantsMonochromeInput() const override {
    auto mosaic = mosaic_.lock();
    return mosaic && mosaic->wantsMonochromeInput();
  }
  void setCurrentlyReceivingMonochromeInput(bool newValue) override {
    if (auto mosaic = mosaic_.lock()) mosaic->setCurrentlyReceivingMonochromeInput(newValue);
  }

 private:
  std::weak_ptr<PXImageInput> mosaic_;
};

}  // namespace

std::shared_ptr<PXImageMosaicFilter> PXImageMosaicFilter::create() {
  auto filter = allocate<PXImageMosaicFilter>();
  filter->init();
  return filter;
}

void PXImageMosaicFilter::init() {
  initWithFragmentShaderFromString(kMosaicFragmentShaderText);
  inputTileSizeUniform_ = uniformIndex("inputTileSize");
  numTilesUniform_ = uniformIndex("numTiles");
  displayTileSizeUniform_ = uniformIndex("displayTileSize");
  colorOnUniform_ = uniformIndex("colorOn");
  setDisplayTileSize(ui::Size{0.025, 0.025});
  setInputTileSize(ui::Size{0.125, 0.125});
  setNumTiles(64.0f);
  setColorOn(true);
}

void PXImageMosaicFilter::setTileSet(const std::string& newValue) {
  tileSet_ = newValue;
  std::shared_ptr<PXImagePicture> picture = PXImagePicture::createWithImage(tileSetImageNamed(newValue), true);
  // The old picture goes first: leaving, it tells input 0 its size is zero,
  // which frees input 0 for the new one.
  pic_.reset();
  pic_ = picture;
  pic_->addTarget(std::make_shared<TileSetInput>(std::dynamic_pointer_cast<PXImageInput>(shared_from_this())));
  pic_->processImage();
}

void PXImageMosaicFilter::setInputTileSize(ui::Size newValue) {
  inputTileSize_ = clampedSize(newValue);
  setSize(inputTileSize_, inputTileSizeUniform_, filterProgram_);
}

void PXImageMosaicFilter::setDisplayTileSize(ui::Size newValue) {
  displayTileSize_ = clampedSize(newValue);
  setSize(displayTileSize_, displayTileSizeUniform_, filterProgram_);
}

void PXImageMosaicFilter::setNumTiles(float newValue) {
  numTiles_ = newValue;
  setFloat(newValue, "numTiles");
}

void PXImageMosaicFilter::setColorOn(bool newValue) {
  colorOn_ = newValue;
  setInteger(newValue ? 1 : 0, colorOnUniform_, filterProgram_);
}

// The tile set is input 0, but the picture being made is input 1's: the
// output takes the image's size (turned by its rotation), not the tile
// set's, which would stretch the image to the tile set's shape.
void PXImageMosaicFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  if (textureIndex == 0) {
    if (newSize.isZero()) hasSetFirstTexture_ = false;
    return;
  }
  PXImageFilter::setInputSize(newSize, textureIndex);
}

PXIMAGE_REGISTER_FILTER(PXImageMosaicFilter, {"setTileSet:", &PXImageMosaicFilter::setTileSet},
                        {"setInputTileSize:", &PXImageMosaicFilter::setInputTileSize},
                        {"setDisplayTileSize:", &PXImageMosaicFilter::setDisplayTileSize},
                        {"setNumTiles:", &PXImageMosaicFilter::setNumTiles},
                        {"setColorOn:", &PXImageMosaicFilter::setColorOn});

}  // namespace tessera
