# The system libraries the project stands on. No target gathers them: each
# is linked by the one library that wraps it (see CMakeLists.txt), PRIVATE
# unless that library's own headers show its types. Above platform/, only the
# system's own dependencies are linked: zlib, nlohmann-json, SQLite (through
# support/sqlite) and nanopb (through cmake/Nanopb.cmake). Test programs and
# benchmarks link what their sources include (tessera_link_included_libraries).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenGL REQUIRED COMPONENTS EGL)
find_package(SDL2 REQUIRED)
# The window manager's word on a window's frame, asked of the X server.
find_package(X11 REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(libjpeg-turbo CONFIG REQUIRED)
find_package(Freetype REQUIRED)
find_package(Fontconfig REQUIRED)
# Letters, regular expressions and fixed-locale numbers: platform/foundation alone.
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(GLES REQUIRED IMPORTED_TARGET glesv2)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswscale libswresample)
pkg_check_modules(V4L2 REQUIRED IMPORTED_TARGET libv4l2 libv4lconvert)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The web view's engine: linked by platform/ui alone, kept out of every header.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
