# Every system library the project stands on, gathered in one interface target
# (tessera_external) that the platform layer links. Only platform/ and the
# service clients' storage and network code include these headers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenGL REQUIRED COMPONENTS EGL)
find_package(SDL2 REQUIRED)
find_package(SDL2_ttf REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(libjpeg-turbo CONFIG REQUIRED)
find_package(Freetype REQUIRED)
find_package(Fontconfig REQUIRED)
find_package(nanopb CONFIG REQUIRED)
pkg_check_modules(GLES REQUIRED IMPORTED_TARGET glesv2)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswscale libswresample)
pkg_check_modules(V4L2 REQUIRED IMPORTED_TARGET libv4l2 libv4lconvert)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The web view's engine: linked by platform/ui alone, kept out of every header.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

add_library(tessera_external INTERFACE)
target_link_libraries(tessera_external INTERFACE
  Threads::Threads OpenGL::EGL PkgConfig::GLES SDL2::SDL2 SDL2_ttf::SDL2_ttf
  PNG::PNG ZLIB::ZLIB SQLite::SQLite3 CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
  nlohmann_json::nlohmann_json libjpeg-turbo::turbojpeg Freetype::Freetype Fontconfig::Fontconfig
  nanopb::protobuf-nanopb-static PkgConfig::FFMPEG PkgConfig::V4L2 PkgConfig::PLIST dl)
