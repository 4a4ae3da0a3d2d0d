// The seed format the two Voronoi filters share. A seed pixel has alpha 1
// and carries its position in pixels: the low byte of x in red, of y in
// green, and 8 x (high part of y) + (high part of x) in blue; alpha 0 marks
// an empty pixel. getCoordFromColor() turns a seed back into texture
// coordinates of an image of `size` pixels.
#pragma once

#define PXIMAGE_VORONOI_DECODE                         \
  "vec2 getCoordFromColor(vec4 color) {\n"             \
  "  float z = color.z * 256.0;\n"                     \
  "  float yoff = floor(z / 8.0);\n"                   \
  "  float xoff = mod(z, 8.0);\n"                      \
  "  float x = color.x * 256.0 + xoff * 256.0;\n"      \
  "  float y = color.y * 256.0 + yoff * 256.0;\n"      \
  "  return vec2(x, y) / size;\n"                      \
  "}\n"
