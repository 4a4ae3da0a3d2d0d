// The local-maximum test the suppression filters share, over the nine red
// samples of NeighbourShaderText.h: `multiplier` is 1 when the centre is
// strictly above the top, top-left, left and bottom-left samples, and
// `maxValue` is the largest of the centre and the other four, so
// step(maxValue, c) * multiplier is 1 exactly at a maximum. Being strict on
// one side only keeps one pixel of a plateau of two.
#pragma once

#define PXIMAGE_SUPPRESSION_TEST                   \
  "float multiplier = 1.0 - step(c, t);\n"         \
  "multiplier = multiplier * (1.0 - step(c, tl));\n" \
  "multiplier = multiplier * (1.0 - step(c, l));\n"  \
  "multiplier = multiplier * (1.0 - step(c, bl));\n" \
  "float maxValue = max(c, b);\n"                  \
  "maxValue = max(maxValue, br);\n"                \
  "maxValue = max(maxValue, r);\n"                 \
  "maxValue = max(maxValue, tr);\n"
