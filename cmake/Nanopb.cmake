# Protocol-buffer messages with nanopb: Debian's generator (0.4.7) turns each
# .proto (with the .options file beside it) into C at build time, and every
# user compiles against one runtime built from third_party/nanopb, whose pb.h
# switches on allocated fields (pb_release) and 32-bit sizes. Debian's prebuilt
# runtime uses 16-bit sizes, so its layout differs: the runtime's objects go
# into each user's own archive, ahead of it on every link line.
#
#   tessera_nanopb(<target> <proto file>...)
#
# Proto paths are relative to the source tree. The generated header of
# transport/proto/upload.proto is included as "transport/proto/upload.pb.h".

find_program(TESSERA_NANOPB_GENERATOR nanopb_generator.py REQUIRED)

set(TESSERA_NANOPB_RUNTIME_DIR ${CMAKE_SOURCE_DIR}/third_party/nanopb)
set(TESSERA_NANOPB_OUTPUT_DIR ${CMAKE_BINARY_DIR}/nanopb)

if(NOT TARGET tessera_nanopb_runtime)
  add_library(tessera_nanopb_runtime OBJECT
    ${TESSERA_NANOPB_RUNTIME_DIR}/pb_common.c
    ${TESSERA_NANOPB_RUNTIME_DIR}/pb_encode.c
    ${TESSERA_NANOPB_RUNTIME_DIR}/pb_decode.c)
  # The runtime is not the project's own: its warnings do not fail the build,
  # in its own sources nor in its header where the project's include it.
  target_include_directories(tessera_nanopb_runtime SYSTEM PUBLIC ${TESSERA_NANOPB_RUNTIME_DIR})
  target_link_libraries(tessera_nanopb_runtime PRIVATE tessera_options)
  tessera_warnings_not_errors(${TESSERA_NANOPB_RUNTIME_DIR}/pb_common.c ${TESSERA_NANOPB_RUNTIME_DIR}/pb_encode.c
                              ${TESSERA_NANOPB_RUNTIME_DIR}/pb_decode.c)
  set_target_properties(tessera_nanopb_runtime PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
endif()

function(tessera_nanopb target)
  foreach(proto ${ARGN})
    get_filename_component(proto_path ${proto} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    get_filename_component(proto_dir ${proto_path} DIRECTORY)
    get_filename_component(proto_name ${proto_path} NAME_WE)
    file(RELATIVE_PATH relative_dir ${CMAKE_SOURCE_DIR} ${proto_dir})
    set(out_dir ${TESSERA_NANOPB_OUTPUT_DIR}/${relative_dir})
    set(options_file ${proto_dir}/${proto_name}.options)
    set(options_args)
    set(options_deps)
    if(EXISTS ${options_file})
      set(options_args -f ${options_file})
      set(options_deps ${options_file})
    endif()
    add_custom_command(
      OUTPUT ${out_dir}/${proto_name}.pb.c ${out_dir}/${proto_name}.pb.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${TESSERA_NANOPB_GENERATOR} -q -I ${proto_dir} -D ${out_dir} ${options_args} ${proto_path}
      DEPENDS ${proto_path} ${options_deps}
      COMMENT "Generating nanopb messages from ${proto}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out_dir}/${proto_name}.pb.c ${out_dir}/${proto_name}.pb.h)
    tessera_skip_precompiled_headers_in_c(${out_dir}/${proto_name}.pb.c)
    tessera_warnings_not_errors(${out_dir}/${proto_name}.pb.c)
  endforeach()
  # What the generator writes is not the project's own either.
  target_include_directories(${target} SYSTEM PUBLIC ${TESSERA_NANOPB_OUTPUT_DIR})
  target_link_libraries(${target} PUBLIC tessera_nanopb_runtime)
endfunction()
