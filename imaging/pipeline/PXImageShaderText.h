// Shader texts shared by many filters, and the helper every filter uses to
// write its own GLSL ES inline: PXIMAGE_SHADER_TEXT(...) turns the code
// between the parentheses into one line of text (each run of white space
// becomes one space). Programs are cached by their exact texts, so filters
// written with the same code share one compiled program.
//
// The code may not hold preprocessor lines (#define, #extension); a shader
// that needs one is written as an ordinary string literal.
#pragma once

#define PXIMAGE_SHADER_TEXT(...) #__VA_ARGS__

namespace tessera {

// Passes the position through and hands the texture coordinate to the
// fragment shader as `textureCoordinate`.
inline constexpr const char* defaultVertexShaderText = PXIMAGE_SHADER_TEXT(
    attribute vec4 position; attribute vec4 inputTextureCoordinate; varying vec2 textureCoordinate;
    void main() { gl_Position = position; textureCoordinate = inputTextureCoordinate.xy; });

// Copies the input texture.
inline constexpr const char* passthroughFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture;
    void main() { gl_FragColor = texture2D(inputImageTexture, textureCoordinate); });

}  // namespace tessera
