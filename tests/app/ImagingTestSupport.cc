// The filter library's test ends (pixel source and sink), built into this
// program from their own place in the tree.
#include "imaging/filters/FilterTestSupport.cc"
