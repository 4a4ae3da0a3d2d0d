// The filter library's CPU image helpers, built into this program from their
// own place in the tree.
#include "imaging/filters/ReferenceImage.cc"
