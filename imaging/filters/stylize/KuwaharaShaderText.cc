/*
 * Assembles the fragment shader text shared by the Kuwahara filters around the caller's sampling
 * code. The caller's part fills the sums, and the fixed ending turns them into means and variances
 * and picks the output colour.
 */
#include "imaging/filters/stylize/KuwaharaShaderText.h"

#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

// Variance is the mean of squares less the square of the mean: samples 0.2 and 0.4 give 0.10 -
// 0.09 = 0.01. The abs() absorbs small negative results from rounding. The count must match the
// samples gathered per quadrant; colours in 0 to 1 then stay far below the starting 1e+2, so
// quadrant 0 sets an output.
std::string kuwaharaFragmentShaderText(const char* declarations, const std::string& gathering, const char* count) {
  std::string text = PXIMAGE_SHADER_TEXT(precision highp float; varying highp vec2 textureCoordinate;
                                         uniform sampler2D inputImageTexture;
                                         const vec2 src_size = vec2(1.0 / 768.0, 1.0 / 1024.0););
  text += " ";
  text += declarations;
  text += PXIMAGE_SHADER_TEXT(
      void main() {
        vec2 uv = textureCoordinate;
        vec3 m0 = vec3(0.0); vec3 m1 = vec3(0.0); vec3 m2 = vec3(0.0); vec3 m3 = vec3(0.0);
        vec3 s0 = vec3(0.0); vec3 s1 = vec3(0.0); vec3 s2 = vec3(0.0); vec3 s3 = vec3(0.0);
        vec3 c;);
  text += " ";
  text += gathering;
  text += " float n = ";
  text += count;
  text += PXIMAGE_SHADER_TEXT(
      ; float min_sigma2 = 1e+2; float sigma2;
      m0 /= n; s0 = abs(s0 / n - m0 * m0); sigma2 = s0.r + s0.g + s0.b;
      if (sigma2 < min_sigma2) { min_sigma2 = sigma2; gl_FragColor = vec4(m0, 1.0); }
      m1 /= n; s1 = abs(s1 / n - m1 * m1); sigma2 = s1.r + s1.g + s1.b;
      if (sigma2 < min_sigma2) { min_sigma2 = sigma2; gl_FragColor = vec4(m1, 1.0); }
      m2 /= n; s2 = abs(s2 / n - m2 * m2); sigma2 = s2.r + s2.g + s2.b;
      if (sigma2 < min_sigma2) { min_sigma2 = sigma2; gl_FragColor = vec4(m2, 1.0); }
      m3 /= n; s3 = abs(s3 / n - m3 * m3); sigma2 = s3.r + s3.g + s3.b;
      if (sigma2 < min_sigma2) { min_sigma2 = sigma2; gl_FragColor = vec4(m3, 1.0); }
      });
  return text;
}

}  // namespace tessera
