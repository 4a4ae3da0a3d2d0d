// Entry point of the camera program: see app/CameraMain.h.
#include "app/CameraMain.h"

int main(int argc, char** argv) { return tessera::cameraMain(argc, argv); }
