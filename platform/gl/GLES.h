// The OpenGL ES 2.0 interface as this system uses it: the core header plus the
// extension header (GL_BGRA_EXT and friends). Include this, not the system
// headers, so there is one place that decides which GL the code sees.
// Thread-safety: GL calls need a context current on the calling thread
// (see platform/gl/Context.h).
#pragma once

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
