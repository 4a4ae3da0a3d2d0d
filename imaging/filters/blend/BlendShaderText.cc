/*
 * Assembles GLSL source for blend shaders out of text pieces. blendFragmentShaderText() sets the
 * order of declarations, texture reads and formula; channelBlendFragmentShaderText() writes a body
 * that applies one function to three channels and passes it on to the former. The non-separable
 * functions are a block to hand in as declarations: setlum() relies on clipcolor() to bring its
 * result back into range, and setsat() on mid() for the middle channel.
 */
#include "imaging/filters/blend/BlendShaderText.h"

#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::string blendFragmentShaderText(const char* precision, const char* declarations, const char* body) {
  // GLSL ES fragment shaders have no default float precision, so this statement must precede every
  // unqualified float, including base and overlay.
  std::string text = "precision ";
  text += precision;
  text += " float; ";
  text += PXIMAGE_SHADER_TEXT(varying highp vec2 textureCoordinate; varying highp vec2 textureCoordinate2;
                              uniform sampler2D inputImageTexture; uniform sampler2D inputImageTexture2;);
  text += " ";
  // GLSL does not allow functions inside functions, so the caller's helpers have to stand before
  // main.
  text += declarations;
  text += " void main() { vec4 base = texture2D(inputImageTexture, textureCoordinate); "
          "vec4 overlay = texture2D(inputImageTexture2, textureCoordinate2); ";
  text += body;
  text += " }";
  return text;
}

std::string channelBlendFragmentShaderText(const char* precision, const char* channelFunction, const char* alpha) {
  std::string body =
      "gl_FragColor = vec4(blendChannel(base.r, base.a, overlay.r, overlay.a), "
      "blendChannel(base.g, base.a, overlay.g, overlay.a), blendChannel(base.b, base.a, overlay.b, overlay.a), ";
  // Pasted in as the last vec4 argument, so it must be a bare expression without a semicolon.
  body += alpha;
  body += ");";
  return blendFragmentShaderText(precision, channelFunction, body.c_str());
}

// ClipColor takes its luminance and extremes from the colour it is given,
// once, and applies both corrections with them.
const char* const nonSeparableBlendFunctionsText = PXIMAGE_SHADER_TEXT(
    highp float lum(highp vec3 c) { return dot(c, vec3(0.3, 0.59, 0.11)); }

    highp vec3 clipcolor(highp vec3 c) {
      highp float l = lum(c);
      highp float n = min(min(c.r, c.g), c.b);
      highp float x = max(max(c.r, c.g), c.b);
      // Scales the channels towards l until the lowest is 0: with l = 0.4 and n = -0.1 the factor
      // is 0.8, and -0.1 becomes 0.4 - 0.5 * 0.8 = 0. The divisor is positive as long as l is not
      // negative.
      if (n < 0.0) {
        c.r = l + ((c.r - l) * l) / (l - n);
        c.g = l + ((c.g - l) * l) / (l - n);
        c.b = l + ((c.b - l) * l) / (l - n);
      }
      // The same from above: with l = 0.6 and x = 1.4 the factor is 0.5, and 1.4 becomes 1.0.
      if (x > 1.0) {
        c.r = l + ((c.r - l) * (1.0 - l)) / (x - l);
        c.g = l + ((c.g - l) * (1.0 - l)) / (x - l);
        c.b = l + ((c.b - l) * (1.0 - l)) / (x - l);
      }
      return c;
    }

    highp vec3 setlum(highp vec3 c, highp float l) {
      // The weights add up to 1, so adding d to each channel moves the luminance by exactly d.
      highp float d = l - lum(c);
      c = c + vec3(d);
      return clipcolor(c);
    }

    highp float sat(highp vec3 c) { return max(max(c.r, c.g), c.b) - min(min(c.r, c.g), c.b); }

    highp float mid(highp float cmin, highp float cmid, highp float cmax, highp float s) {
      // Maps cmid from the range cmin-cmax to 0-s: 0.2, 0.5, 0.8 with s = 0.4 gives 0.2. In
      // setsat()'s calls cmax is strictly above cmin, so the divisor is not zero.
      return ((cmid - cmin) * s) / (cmax - cmin);
    }

    highp vec3 setsat(highp vec3 c, highp float s) {
      // Each branch that calls mid() does so before overwriting the largest and smallest channels,
      // because mid() reads their old values.
      if (c.r > c.g) {
        if (c.r > c.b) {
          if (c.g > c.b) {
            c.g = mid(c.b, c.g, c.r, s);
            c.b = 0.0;
          } else {
            c.b = mid(c.g, c.b, c.r, s);
            c.g = 0.0;
          }
          c.r = s;
        } else {
          c.r = mid(c.g, c.r, c.b, s);
          c.b = s;
          c.g = 0.0;
        }
      } else if (c.r > c.b) {
        c.r = mid(c.b, c.r, c.g, s);
        c.g = s;
        c.b = 0.0;
      } else if (c.g > c.b) {
        c.b = mid(c.r, c.b, c.g, s);
        c.g = s;
        c.r = 0.0;
      } else if (c.b > c.g) {
        c.g = mid(c.r, c.g, c.b, s);
        c.b = s;
        c.r = 0.0;
      } else {
        c = vec3(0.0);
      }
      return c;
    });

}  // namespace tessera
