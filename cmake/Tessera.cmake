# Helpers shared by every folder's target.

# A warning in the project's own sources fails the build in the trees that
# developers and CI check (TESSERA_WERROR, on unless a tree says otherwise: the
# sanitized clang tree with the fuzz targets, the ThreadSanitizer tree, and
# the release tree when CI builds it): one that only prints scrolls past in a
# build's output and stays. The release tree a user builds with `make run`
# turns it off: a compiler newer or older than CI's may warn where ours does
# not, and that must not stop the camera from building. What is not the
# project's own never fails it: the system's headers come in as system
# includes, and nanopb's runtime (third_party/) and the C its generator writes
# are compiled with -Wno-error (cmake/Nanopb.cmake).
option(TESSERA_WERROR "Fail the build on a warning in the project's own sources" ON)
set(TESSERA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(TESSERA_WERROR)
  list(APPEND TESSERA_WARNINGS -Werror)
endif()
set(TESSERA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

add_library(tessera_options INTERFACE)
target_compile_options(tessera_options INTERFACE ${TESSERA_WARNINGS})
# Clang checks the locking that platform/base/ThreadAnnotations.h declares,
# and a broken claim fails the checked builds: an annotation that only warns
# is one nobody reads.
target_compile_options(tessera_options INTERFACE $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wthread-safety>)
if(TESSERA_WERROR)
  target_compile_options(tessera_options INTERFACE $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Werror=thread-safety>)
endif()
target_include_directories(tessera_options INTERFACE ${CMAKE_SOURCE_DIR})
# Every program runs threads; some packages' flags ask for -pthread, and the
# libraries share one precompiled header, which must be compiled as they are.
target_compile_options(tessera_options INTERFACE -pthread)
# A program records only the shared libraries it calls into. A library that
# links the desktop's toolkits (the UI layer's web view) would otherwise have
# every program that links it load the web engine and its two hundred
# dependencies at each start, and each test runs in a process of its own.
target_link_options(tessera_options INTERFACE "LINKER:--as-needed")
# Only the file that finds the bundle's resources knows where the source tree
# is: every other object compiles the same wherever the tree lies.
set_source_files_properties(${CMAKE_SOURCE_DIR}/platform/foundation/Paths.cc PROPERTIES
  COMPILE_DEFINITIONS TESSERA_SOURCE_RESOURCES="${CMAKE_SOURCE_DIR}/resources")
# The fuzz targets live in the sanitized test tree (one clang build serves
# both): the libraries are compiled once, without coverage instrumentation,
# and each fuzzer compiles the few sources it feeds with it (tests/fuzz).
if(TESSERA_SANITIZE OR TESSERA_FUZZ)
  target_compile_options(tessera_options INTERFACE ${TESSERA_SANITIZER_FLAGS})
  target_link_options(tessera_options INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(tessera_options INTERFACE TESSERA_SANITIZED=1)
endif()
# ThreadSanitizer cannot share a process with AddressSanitizer. -O1 keeps the
# instrumented tests quick enough to run; -g1 still names files and lines.
if(TESSERA_TSAN)
  if(TESSERA_SANITIZE OR TESSERA_FUZZ)
    message(FATAL_ERROR "TESSERA_TSAN cannot be combined with TESSERA_SANITIZE or TESSERA_FUZZ")
  endif()
  target_compile_options(tessera_options INTERFACE -fsanitize=thread -g1 -O1)
  # GCC 12 at -O1 warns of bounds and overflows that std::string's operator+
  # never reaches (`make tsan` builds with clang; a tree configured with GCC
  # still builds).
  target_compile_options(tessera_options INTERFACE
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-array-bounds> $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-stringop-overflow>)
  target_link_options(tessera_options INTERFACE -fsanitize=thread)
endif()

# The sanitizers track each thread's dynamic TLS blocks by intercepting
# __tls_get_addr, and for a block the loader allocated on the heap they guess
# its bounds from a header that glibc no longer writes: a block that happens to
# start 16 bytes into a page is read as a range near address zero, and the leak
# check's tracer crashes scanning it ("Tracer caught signal 11"). The software
# GL driver is loaded with dlopen, so the libraries it brings (libLLVM
# compiling shaders on whatever thread draws) get exactly such blocks. Loaded
# at start-up instead, their TLS lies in the static block the sanitizers read
# correctly: so every sanitized program that can draw (each that links
# tessera_platform_gl, which passes the libraries on) links the driver's
# libraries that carry TLS. The others load none of them: the compiler
# library alone costs each test process a third of a second at start.
if(TESSERA_SANITIZE OR TESSERA_FUZZ OR TESSERA_TSAN)
  find_file(TESSERA_GL_DRIVER swrast_dri.so
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri /usr/lib/dri /usr/lib64/dri NO_DEFAULT_PATH)
  if(NOT TESSERA_GL_DRIVER)
    message(FATAL_ERROR "The software GL driver (swrast_dri.so, package libgl1-mesa-dri) is missing")
  endif()
  execute_process(COMMAND ldd ${TESSERA_GL_DRIVER} OUTPUT_VARIABLE driver_deps)
  string(REGEX MATCHALL "=> (/[^ ]+) " driver_deps "${driver_deps}")
  set(TESSERA_GL_DRIVER_TLS_LIBS)
  foreach(dep ${driver_deps})
    string(REGEX REPLACE "^=> ([^ ]+) $" "\\1" dep "${dep}")
    execute_process(COMMAND readelf -lW ${dep} OUTPUT_VARIABLE segments ERROR_QUIET)
    if(segments MATCHES "\n +TLS " AND NOT dep MATCHES "/lib(c|m|stdc\\+\\+|gcc_s)\\.so")
      list(APPEND TESSERA_GL_DRIVER_TLS_LIBS ${dep})
    endif()
  endforeach()
  message(STATUS "Sanitized programs that draw load the GL driver's TLS libraries at start: ${TESSERA_GL_DRIVER_TLS_LIBS}")
endif()

add_library(tessera_all_modules INTERFACE)

# tessera_keep_system_callers_apart(<source>...): a source that calls into a
# system library with a long chain of its own (the web engine and its
# toolkit, the codecs, the windowing, fonts, images, ICU, curl, the camera
# converter, TLS) stays out of the compile batches, an object of its own: a
# program links an object of a static library only when it calls into it, and
# so loads the library behind it only then. In a batch it would come with
# whichever of its fifteen neighbours the program calls.
function(tessera_keep_system_callers_apart)
  set(pattern "webkit2/|gtk/|libav|libsw|SDL2?/|SDL\\.h|fontconfig/|ft2build\\.h|png\\.h|turbojpeg\\.h|jpeglib\\.h|curl/|unicode/|libv4l|openssl/|httplib\\.h")
  foreach(src ${ARGN})
    file(STRINGS ${src} includes REGEX "^[ \t]*#[ \t]*include[ \t]*<(${pattern})")
    if(includes)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# tessera_warnings_not_errors(<source>...): sources that are not the
# project's own (a library kept in third_party/, generated code) still warn,
# but a warning there does not fail the build. A source option comes after
# the target's, so it undoes tessera_options' -Werror for these alone (and
# keeps them out of the compile batches).
function(tessera_warnings_not_errors)
  set_property(SOURCE ${ARGN} DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY COMPILE_OPTIONS -Wno-error)
endfunction()

# tessera_precompile_standard_headers(<target>): the standard headers most
# sources include, parsed once for every library instead of once per batch
# (a clean build of the libraries compiles in a sixth to a third less time,
# measured with the sanitized clang tree). One header serves them all: it is
# built by a target of its own from the options every library shares, and
# clang takes it beside any further defines a library adds. Only with the
# batches on: a source compiled alone must still include what it uses, and a
# forced header would hide a missing include. Not under a compiler cache
# either, which cannot reuse a compile that reads a precompiled header and
# would run every one. Clang only: GCC's precompiled headers are five times
# the size (68 MB a target) and their gain there is unmeasured.
if(CMAKE_UNITY_BUILD AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(TESSERA_SHARED_PCH TRUE)
else()
  set(TESSERA_SHARED_PCH FALSE)
endif()

# tessera_shared_precompiled_headers(<holder> [FOR_PROGRAMS] <header>... [LINKS <target>...]):
# makes <holder>, a target that compiles nothing but the precompiled header of
# <header>s against tessera_options and the <target>s named; users take it
# with tessera_reuse_precompiled_headers. FOR_PROGRAMS: its users are
# programs, whose code is position-independent in the executable's way (a
# header compiled for libraries does not fit them), so the holder is a
# program too.
function(tessera_shared_precompiled_headers holder)
  cmake_parse_arguments(P "FOR_PROGRAMS" "" "LINKS" ${ARGN})
  # A C source and header too: a user with C sources needs one to refer to,
  # even though those sources read none.
  set(main "")
  if(P_FOR_PROGRAMS)
    set(main "int main(void) { return 0; }\n")
  endif()
  foreach(ext cc c)
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${holder}.${ext}
         CONTENT "/* The precompiled header's own compile; nothing else. */\n${main}")
    set(main "")
  endforeach()
  set(stubs ${CMAKE_CURRENT_BINARY_DIR}/${holder}.cc ${CMAKE_CURRENT_BINARY_DIR}/${holder}.c)
  if(P_FOR_PROGRAMS)
    add_executable(${holder} ${stubs})
    set_target_properties(${holder} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles)
  else()
    add_library(${holder} OBJECT ${stubs})
  endif()
  target_link_libraries(${holder} PRIVATE tessera_options ${P_LINKS})
  set(headers ${P_UNPARSED_ARGUMENTS})
  list(TRANSFORM headers REPLACE ">" "$<ANGLE-R>")
  list(TRANSFORM headers REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  target_precompile_headers(${holder} PRIVATE ${headers} "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
endfunction()

# tessera_reuse_precompiled_headers(<target> <holder>): <target>'s C++ sources
# read <holder>'s header; its C sources (messages generated from .proto files)
# read none.
function(tessera_reuse_precompiled_headers target holder)
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# tessera_skip_precompiled_headers_in_c(<source>...): the C sources among
# <source>s read no precompiled header (the shared ones are C++ only).
function(tessera_skip_precompiled_headers_in_c)
  foreach(src ${ARGN})
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

if(TESSERA_SHARED_PCH)
  tessera_shared_precompiled_headers(tessera_standard_headers
    <algorithm> <atomic> <cmath> <cstdint> <cstring> <functional> <map> <memory> <mutex> <optional> <string>
    <string_view> <utility> <variant> <vector>)
endif()

function(tessera_precompile_standard_headers target)
  if(TESSERA_SHARED_PCH)
    tessera_reuse_precompiled_headers(${target} tessera_standard_headers)
  endif()
endfunction()

# tessera_module(<name> <dir> [DEPS <target>...] [PUBLIC_LIBS <lib>...] [PRIVATE_LIBS <lib>...])
# tessera_module(<name> DIRS <dir>... [DEPS ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
#
# A library of every .cc and .c below its folders (main.cc excepted). DEPS
# are the project's targets below it; PUBLIC_LIBS the system libraries its own
# headers show (their types appear in its interface), PRIVATE_LIBS those only
# its sources use. A target with no sources yet is an interface target, so
# later folders can name it before it has code. A folder belongs to one
# target: declaring a folder inside (or around) another target's is refused,
# since its sources would be built twice.
function(tessera_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(dirs ${M_DIRS})
  if(NOT dirs AND M_UNPARSED_ARGUMENTS)
    list(POP_FRONT M_UNPARSED_ARGUMENTS dirs)
  endif()
  if(NOT dirs OR M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tessera_module(${name}): give one folder, or DIRS and its folders")
  endif()
  get_property(claimed GLOBAL PROPERTY TESSERA_MODULE_FOLDERS)
  set(sources)
  foreach(dir ${dirs})
    foreach(other ${claimed})
      if(dir STREQUAL other OR dir MATCHES "^${other}/" OR other MATCHES "^${dir}/")
        get_property(owner GLOBAL PROPERTY TESSERA_FOLDER_MODULE_${other})
        message(FATAL_ERROR "tessera_module(${name}): folder ${dir} overlaps ${other}, which belongs to ${owner}")
      endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY TESSERA_MODULE_FOLDERS ${dir})
    set_property(GLOBAL PROPERTY TESSERA_FOLDER_MODULE_${dir} ${name})
    file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${dir}/*.cc ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND sources ${dir_sources})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  tessera_skip_precompiled_headers_in_c(${sources})
  tessera_keep_system_callers_apart(${sources})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC tessera_options ${M_DEPS} ${M_PUBLIC_LIBS})
    tessera_precompile_standard_headers(${name})
    if(M_PRIVATE_LIBS)
      target_link_libraries(${name} PRIVATE ${M_PRIVATE_LIBS})
    endif()
  else()
    # Nothing to compile: only what the headers show is passed on.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tessera_options ${M_DEPS} ${M_PUBLIC_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSERA_MODULES ${name})
  set_property(GLOBAL PROPERTY TESSERA_MODULE_DIRS_${name} ${dirs})
  target_link_libraries(tessera_all_modules INTERFACE ${name})
endfunction()

# tessera_module_of_folder(<out> <folder>): the target whose folder is
# <folder> or holds it (imaging/filters/blend gives tessera_imaging_filters);
# empty when none does.
function(tessera_module_of_folder out folder)
  get_property(claimed GLOBAL PROPERTY TESSERA_MODULE_FOLDERS)
  set(found "")
  foreach(dir ${claimed})
    if(folder STREQUAL dir OR folder MATCHES "^${dir}/")
      get_property(found GLOBAL PROPERTY TESSERA_FOLDER_MODULE_${dir})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# tessera_module_files(<out> <module> <root> <pattern>): the files matching
# <pattern> below <root>/<folder> for each folder of <module>, the way
# tests/<folder>/ mirrors the tree.
function(tessera_module_files out module root pattern)
  get_property(dirs GLOBAL PROPERTY TESSERA_MODULE_DIRS_${module})
  set(files)
  foreach(dir ${dirs})
    file(GLOB_RECURSE dir_files CONFIGURE_DEPENDS ${root}/${dir}/${pattern})
    list(APPEND files ${dir_files})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# tessera_link_whole(<program> <library>): every object of <library> goes
# into <program>, so the registrations its static initialisers make run even
# when the program names none of its classes (the filter-name registry).
function(tessera_link_whole program library)
  target_link_libraries(${program} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
endfunction()

# tessera_link_included_libraries(<program> <file>...): tests, benchmarks and
# fuzz targets may call a system library directly; each links the ones its
# files include, and no other.
function(tessera_link_included_libraries program)
  set(table
    "zlib\\.h" ZLIB::ZLIB
    "nlohmann/" nlohmann_json::nlohmann_json
    "sqlite3\\.h" SQLite::SQLite3
    "SDL2?/|SDL\\.h" SDL2::SDL2
    "libav|libsw" PkgConfig::FFMPEG
    "openssl/" OpenSSL::SSL
    "httplib\\.h" PkgConfig::HTTPLIB
    "curl/" CURL::libcurl
    "gtk/|gdk/|webkit2/" PkgConfig::WEBKIT
    "EGL/" OpenGL::EGL
    "GLES2/" PkgConfig::GLES
    "X11/" X11::X11
    "X11/extensions/XTest\\.h" X11::Xtst)
  set(libs)
  foreach(file ${ARGN})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    foreach(line ${includes})
      set(rest ${table})
      while(rest)
        list(POP_FRONT rest pattern lib)
        if(line MATCHES "<(${pattern})")
          list(APPEND libs ${lib})
        endif()
      endwhile()
    endforeach()
  endforeach()
  if(libs)
    list(REMOVE_DUPLICATES libs)
    target_link_libraries(${program} PRIVATE ${libs})
  endif()
endfunction()

# The bundle's resources are laid beside each program that reads them.
# One copy per output folder, made by a target of its own that the programs
# there depend on: programs linked side by side each copying into the same
# folder at once could fail on each other's half-written files.
function(tessera_copy_resources target)
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    set(dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  string(MAKE_C_IDENTIFIER "${dir}" id)
  set(copy tessera_resources_${id})
  if(NOT TARGET ${copy})
    add_custom_target(${copy}
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${dir}/resources
      VERBATIM)
  endif()
  add_dependencies(${target} ${copy})
endfunction()

# tessera_modules_from_layer_map(<file>): one tessera_module per target of the
# layer map (layers.txt, which says how it is written), built from the
# target's outermost folders and linking the targets that own the folders its
# lines name. tools/check_layering.py reads the same file.
function(tessera_modules_from_layer_map file)
  file(STRINGS ${file} lines)
  set(names)
  set(current "")
  foreach(line ${lines})
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^\\[([A-Za-z0-9_]+)\\]$")
      set(current ${CMAKE_MATCH_1})
      list(APPEND names ${current})
      set(folders_${current})
      set(arrows_${current})
    elseif(line MATCHES "^([^:]+):(.*)$")
      set(left "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "[ \t]+" ";" right "${CMAKE_MATCH_2}")
      list(FILTER right EXCLUDE REGEX "^$")
      if(left STREQUAL "service clients")
        continue()
      endif()
      if(current STREQUAL "")
        message(FATAL_ERROR "${file}: '${line}' comes before any [target]")
      endif()
      if(left MATCHES "^(.+) (uses|links)$")
        set(left "${CMAKE_MATCH_1}")
      endif()
      string(REGEX REPLACE "[ \t]+" ";" left "${left}")
      list(APPEND folders_${current} ${left})
      list(APPEND arrows_${current} ${right})
    else()
      message(FATAL_ERROR "${file}: cannot read '${line}'")
    endif()
  endforeach()

  # Which target owns each folder.
  set(all_folders)
  foreach(name ${names})
    list(REMOVE_DUPLICATES folders_${name})
    foreach(folder ${folders_${name}})
      set(owner_${folder} ${name})
      list(APPEND all_folders ${folder})
    endforeach()
  endforeach()

  foreach(name ${names})
    # The outermost folders hold the sources.
    set(dirs)
    foreach(folder ${folders_${name}})
      set(nested FALSE)
      foreach(other ${folders_${name}})
        if(folder MATCHES "^${other}/")
          set(nested TRUE)
        endif()
      endforeach()
      if(NOT nested)
        list(APPEND dirs ${folder})
      endif()
    endforeach()
    # A folder named on the right stands for itself and every folder below.
    set(deps)
    foreach(arrow ${arrows_${name}})
      set(found FALSE)
      foreach(folder ${all_folders})
        if(folder STREQUAL arrow OR folder MATCHES "^${arrow}/")
          set(found TRUE)
          if(NOT owner_${folder} STREQUAL name)
            list(APPEND deps ${owner_${folder}})
          endif()
        endif()
      endforeach()
      if(NOT found)
        message(FATAL_ERROR "${file}: ${name} names ${arrow}, which no target holds")
      endif()
    endforeach()
    if(deps)
      list(REMOVE_DUPLICATES deps)
    endif()
    tessera_module(${name} DIRS ${dirs} DEPS ${deps})
  endforeach()
endfunction()

# tessera_module_libs(<name> [PUBLIC <lib>...] [PRIVATE <lib>...]): the system
# libraries of a target: PUBLIC those its own headers show (their types appear
# in its interface), PRIVATE those only its sources use.
function(tessera_module_libs name)
  cmake_parse_arguments(L "" "" "PUBLIC;PRIVATE" ${ARGN})
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${L_PUBLIC})
  else()
    if(L_PUBLIC)
      target_link_libraries(${name} PUBLIC ${L_PUBLIC})
    endif()
    if(L_PRIVATE)
      target_link_libraries(${name} PRIVATE ${L_PRIVATE})
    endif()
  endif()
endfunction()
