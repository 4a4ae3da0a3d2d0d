# Helpers shared by every folder's target.

set(TESSERA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
set(TESSERA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

add_library(tessera_options INTERFACE)
target_compile_options(tessera_options INTERFACE ${TESSERA_WARNINGS})
target_include_directories(tessera_options INTERFACE ${CMAKE_SOURCE_DIR})
# Only the file that finds the bundle's resources knows where the source tree
# is: every other object compiles the same wherever the tree lies.
set_source_files_properties(${CMAKE_SOURCE_DIR}/platform/foundation/Paths.cc PROPERTIES
  COMPILE_DEFINITIONS TESSERA_SOURCE_RESOURCES="${CMAKE_SOURCE_DIR}/resources")
if(TESSERA_SANITIZE)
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
  # GCC 12 at -O1 warns of bounds and overflows that std::string's operator+
  # never reaches.
  target_compile_options(tessera_options INTERFACE -fsanitize=thread -g1 -O1 -Wno-array-bounds -Wno-stringop-overflow)
  target_link_options(tessera_options INTERFACE -fsanitize=thread)
endif()
if(TESSERA_FUZZ)
  target_compile_options(tessera_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(tessera_options INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(tessera_options INTERFACE TESSERA_SANITIZED=1 TESSERA_FUZZING=1)
endif()

add_library(tessera_all_modules INTERFACE)

# tessera_module(NAME DIR DEPS ...): a library of every .cc below DIR (main.cc
# excepted). A folder with no sources yet gives an interface target, so later
# folders can name it before it has code.
function(tessera_module name dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cc ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC tessera_options ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tessera_options ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSERA_MODULES ${name})
  set_property(GLOBAL PROPERTY TESSERA_MODULE_DIR_${name} ${dir})
  target_link_libraries(tessera_all_modules INTERFACE ${name})
endfunction()

# The bundle's resources are laid beside each program that reads them.
function(tessera_copy_resources target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources $<TARGET_FILE_DIR:${target}>/resources
    VERBATIM)
endfunction()
