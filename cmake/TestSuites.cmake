# tessera_add_test_suites(<program> [ENVIRONMENT <var=value>...]
#                         [TESTS_APART <suite>...] [TESTS_FIRST <suite>...]):
# one CTest test per GoogleTest suite of <program>, each running that suite's
# tests in one process (--gtest_filter=<suite>.*). The suites named under
# TESTS_APART get one CTest test per test instead (<suite>.<test>): suites of
# a few long tests (a camera screen at full size under the sanitizers) whose
# tests would otherwise hold one slot for the length of all of them. The
# suites named under TESTS_FIRST are the longest: CTest starts them ahead of
# the rest (by their cost) when it has no timings of its own yet, as on a
# fresh clone, so that none of them starts last and runs on alone while the
# other slots stand idle.
#
# A process per test paid the program's start every time: loading the
# desktop's libraries and the GL driver's compiler, creating a GL context and
# compiling the same shaders again, and the leak check at exit. For the
# drawing programs that start cost several times what the test itself did.
# The tests of a suite share a fixture and are written to run one after
# another; suites stay apart, so one suite's leftovers cannot reach another,
# and the whole run still spreads over CTest's slots.
#
# The suites are listed when CTest starts (the program is run with
# --gtest_list_tests), again only after the program was rebuilt or its
# registration or this script changed. A program
# the tree did not build (the ThreadSanitizer tree builds only some) gets
# one placeholder test, <program>_NOT_BUILT, that fails; a program that
# cannot list its tests gets <program>_NOT_LISTED, which runs the listing
# again so that its output shows why.
#
# This file is also the listing script: CTest includes it with
# TESSERA_SUITES_LIST set.

if(DEFINED TESSERA_SUITES_LIST)
  # At CTest's start: list the suites of TESSERA_SUITES_PROGRAM into
  # TESSERA_SUITES_LIST as CTest commands.
  set(program "${TESSERA_SUITES_PROGRAM}")
  execute_process(COMMAND "${program}" --gtest_list_tests
    WORKING_DIRECTORY "${TESSERA_SUITES_DIR}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE status
    TIMEOUT 120)
  set(commands "")
  if(NOT status EQUAL 0)
    set(name "${TESSERA_SUITES_TARGET}_NOT_LISTED")
    string(APPEND commands "add_test([==[${name}]==] \"${program}\" --gtest_list_tests)\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY \"${TESSERA_SUITES_DIR}\")\n")
  else()
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(suite "")
    set(names "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
        # A suite's line: "Suite." (a typed suite adds "  # TypeParam = ...").
        set(suite "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^  ([^ ]+)" AND suite)
        set(test "${CMAKE_MATCH_1}")
        # Disabled tests run nothing; a suite of only those is left out.
        if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
          # (CTest reads this file under the oldest policies: no IN_LIST.)
          list(FIND TESSERA_SUITES_APART "${suite}" apart)
          if(apart GREATER -1)
            list(APPEND names "${suite}.${test}")
          else()
            list(APPEND names "${suite}")
          endif()
        endif()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES names)
    # A kill sweep in shards ("Shards/X", one test each) is checked whole by
    # a suite "X" of the same program: the shards are its fixture, so CTest
    # runs them first, also when only the check was asked for, and skips the
    # check when a shard failed.
    set(suites "")
    foreach(name IN LISTS names)
      string(REGEX REPLACE "\\..*" "" suite "${name}")
      list(APPEND suites "${suite}")
    endforeach()
    foreach(name IN LISTS names)
      set(filter "${name}")
      if(NOT name MATCHES "\\.")
        set(filter "${name}.*")
      endif()
      string(REGEX REPLACE "\\..*" "" suite "${name}")
      list(FIND TESSERA_SUITES_FIRST "${suite}" first)
      set(cost "")
      if(first GREATER -1)
        set(cost " COST 1000")
      endif()
      if(suite MATCHES "^Shards/(.+)$")
        # A shard relaunches the program and checks what it left a few dozen
        # times, each launch and check seconds of CPU under the sanitizers:
        # on a machine loaded ten times over that ran past CTest's default
        # bound of 600 s. A shard's own bound is 1800 s: room for such a
        # machine, and a hang still ends there.
        string(APPEND cost " FIXTURES_SETUP [==[${CMAKE_MATCH_1} walk]==] TIMEOUT 1800")
      else()
        list(FIND suites "Shards/${suite}" sharded)
        if(sharded GREATER -1)
          string(APPEND cost " FIXTURES_REQUIRED [==[${suite} walk]==]")
        endif()
      endif()
      string(APPEND commands
        "add_test([==[${name}]==] \"${TESSERA_SUITES_EMULATOR}\" \"${program}\" [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY \"${TESSERA_SUITES_DIR}\" "
        "ENVIRONMENT [==[${TESSERA_SUITES_ENVIRONMENT}]==]${cost})\n")
    endforeach()
  endif()
  file(WRITE "${TESSERA_SUITES_LIST}" "${commands}")
  return()
endif()

set(TESSERA_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tessera_add_test_suites target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT;TESTS_APART;TESTS_FIRST" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(list_file "${base}_suites.cmake")
  set(include_file "${base}_suites_include.cmake")
  get_target_property(emulator ${target} CROSSCOMPILING_EMULATOR)
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(program [==[$<TARGET_FILE:${target}>]==])
set(list_file [==[${list_file}]==])
if(NOT EXISTS \"\${program}\")
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
else()
  if(NOT EXISTS \"\${list_file}\" OR \"\${program}\" IS_NEWER_THAN \"\${list_file}\" OR
     [==[${include_file}]==] IS_NEWER_THAN \"\${list_file}\" OR
     [==[${TESSERA_TEST_SUITES_SCRIPT}]==] IS_NEWER_THAN \"\${list_file}\")
    set(TESSERA_SUITES_TARGET [==[${target}]==])
    set(TESSERA_SUITES_PROGRAM \"\${program}\")
    set(TESSERA_SUITES_LIST \"\${list_file}\")
    set(TESSERA_SUITES_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(TESSERA_SUITES_EMULATOR [==[${emulator}]==])
    set(TESSERA_SUITES_ENVIRONMENT [==[${ARG_ENVIRONMENT}]==])
    set(TESSERA_SUITES_APART [==[${ARG_TESTS_APART}]==])
    set(TESSERA_SUITES_FIRST [==[${ARG_TESTS_FIRST}]==])
    include([==[${TESSERA_TEST_SUITES_SCRIPT}]==])
  endif()
  include(\"\${list_file}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
