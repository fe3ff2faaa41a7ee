# How the project's targets are declared.
#
# Adding a component: give its folder a CMakeLists.txt with one call
#
#   quillmar_library(zeb_common_config
#     SOURCES config.cpp config.hpp build_settings.hpp.in ...
#     PUBLIC zeb_common_lib platform
#     PRIVATE tomlplusplus::tomlplusplus PkgConfig::SODIUM)
#
# and add_subdirectory() the folder from its parent (libs/zeb_common/CMakeLists.txt,
# src/CMakeLists.txt, or the top level for a new libs/<name>). Names:
# libs/platform is `platform`, libs/zeb_common/src/<folder> is
# `zeb_common_<folder>`, src/<a>/<b> is `quillmar_<a>_<b>`, libs/<name> is
# `<name>`.
#   SOURCES  every file of the folder: .cpp files, headers and *.hpp.in
#            templates (configured into build/generated/<same path>), relative
#            to the folder. Nothing is globbed; a header that no target lists
#            cannot be included.
#   PUBLIC   what the component's headers include (other components and
#            third-party targets); its users get these too.
#   PRIVATE  what only its .cpp files include.
# The include check (tools/check_includes.py, run by every build) fails when a
# file reaches a header of a target that its own target neither links nor gets
# through a PUBLIC link, third-party headers included (cmake/QuillmarDeps.cmake
# says which headers each library provides). A dependency that runs upward
# therefore fails to build, and so does a PRIVATE link that a header hands on.
#
# Tests: quillmar_test (below); tests/CMakeLists.txt says how test folders map.

# Configures every *.hpp.in below libs/ and src/ into build/generated/<same path>.
function(quillmar_configure_headers)
  file(GLOB_RECURSE templates CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/libs/*.hpp.in ${CMAKE_SOURCE_DIR}/src/*.hpp.in)
  foreach(t IN LISTS templates)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${t})
    string(REGEX REPLACE "\\.in$" "" out ${rel})
    configure_file(${t} ${CMAKE_BINARY_DIR}/generated/${out} @ONLY)
  endforeach()
endfunction()

# Records a target's files and links for the include check.
function(quillmar_register_for_include_check name sources public private)
  set(files)
  foreach(s IN LISTS sources)
    if(IS_ABSOLUTE "${s}")
      set(abs "${s}")
    else()
      set(abs "${CMAKE_CURRENT_SOURCE_DIR}/${s}")
    endif()
    # Generated sources live in the build tree and are not checked.
    file(RELATIVE_PATH in_build ${CMAKE_BINARY_DIR} ${abs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(NOT rel MATCHES "^\\.\\." AND in_build MATCHES "^\\.\\.")
      list(APPEND files "${rel}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QUILLMAR_CHECKED_TARGETS ${name})
  set_property(GLOBAL PROPERTY QUILLMAR_FILES_${name} "${files}")
  set_property(GLOBAL PROPERTY QUILLMAR_PUBLIC_${name} "${public}")
  set_property(GLOBAL PROPERTY QUILLMAR_PRIVATE_${name} "${private}")
endfunction()

# quillmar_library(<name> SOURCES <files>... [PUBLIC <targets>...] [PRIVATE <targets>...])
# One static library per component; see the head of this file.
# Headers alone (no .cpp among SOURCES) make an interface library: it has only
# PUBLIC links.
function(quillmar_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "quillmar_library(${name}): SOURCES is empty")
  endif()
  set(compiled ${ARG_SOURCES})
  list(FILTER compiled INCLUDE REGEX "\\.(cpp|cc)$")
  if(compiled)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC quillmar_build ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    if(ARG_PRIVATE)
      message(FATAL_ERROR "quillmar_library(${name}): headers alone have no PRIVATE links")
    endif()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE quillmar_build ${ARG_PUBLIC})
  endif()
  quillmar_register_for_include_check(${name} "${ARG_SOURCES}" "${ARG_PUBLIC}" "${ARG_PRIVATE}")
endfunction()

# quillmar_executable(<name> SOURCES <files>... [LINK <targets>...])
# A program of the project (the service, tools, test helpers); its files are
# checked like a component's.
function(quillmar_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quillmar_build ${ARG_LINK})
  quillmar_register_for_include_check(${name} "${ARG_SOURCES}" "" "${ARG_LINK}")
endfunction()

# quillmar_test(<name> SOURCES <files>... LINK <targets>... [SANDBOX] [PROPERTIES <ctest properties>...])
# One GoogleTest executable; CTest learns its cases by their GoogleTest names
# (each case runs as its own process) and counts a GoogleTest skip as skipped.
#   LINK      the component targets the folder tests, and what of tests/support
#             it uses (test_support and its fixtures); gmock_main is added.
#   SANDBOX   its cases run whole programs in the sandbox of
#             tests/support/sandbox: they link the runner and count as two
#             processors in the sanitizer build (see tests/CMakeLists.txt).
# Defines QUILLMAR_SOURCE_DIR, QUILLMAR_BINARY_DIR and QUILLMAR_TEST_DIR (the
# calling folder, where a test finds its own scripts and data).
function(quillmar_test name)
  cmake_parse_arguments(ARG "SANDBOX" "" "SOURCES;LINK;PROPERTIES" ${ARGN})
  set(link ${ARG_LINK} GTest::gmock_main)
  if(ARG_SANDBOX)
    list(APPEND link test_support_sandbox)
  endif()
  quillmar_executable(${name} SOURCES ${ARG_SOURCES} LINK ${link})
  target_compile_definitions(${name} PRIVATE
    QUILLMAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUILLMAR_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUILLMAR_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set(properties SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${ARG_PROPERTIES})
  if(ARG_SANDBOX)
    list(APPEND properties PROCESSORS ${QUILLMAR_SANDBOX_TEST_PROCESSORS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${properties})
endfunction()

# Writes the manifest of every target declared above and adds the include
# check to every build (the target include_check, part of ALL). Called once,
# at the end of the top-level CMakeLists.txt.
function(quillmar_add_include_check)
  get_property(targets GLOBAL PROPERTY QUILLMAR_CHECKED_TARGETS)
  get_property(third_party GLOBAL PROPERTY QUILLMAR_THIRD_PARTY_HEADERS)
  set(json "{\n  \"source_dir\": \"${CMAKE_SOURCE_DIR}\",\n")
  string(APPEND json "  \"generated_dir\": \"${CMAKE_BINARY_DIR}/generated\",\n  \"third_party\": {")
  set(headers)
  foreach(entry IN LISTS third_party)
    string(REGEX REPLACE "=.*" "" h "${entry}")
    list(APPEND headers "${h}")
  endforeach()
  list(REMOVE_DUPLICATES headers)
  set(sep "")
  foreach(h IN LISTS headers)
    set(owners)
    foreach(entry IN LISTS third_party)
      if(entry MATCHES "^([^=]*)=(.*)$" AND CMAKE_MATCH_1 STREQUAL h)
        list(APPEND owners "\"${CMAKE_MATCH_2}\"")
      endif()
    endforeach()
    list(JOIN owners ", " owners)
    string(APPEND json "${sep}\n    \"${h}\": [${owners}]")
    set(sep ",")
  endforeach()
  string(APPEND json "\n  },\n  \"targets\": {")
  set(all_files)
  set(sep "")
  foreach(t IN LISTS targets)
    get_property(files GLOBAL PROPERTY QUILLMAR_FILES_${t})
    get_property(public GLOBAL PROPERTY QUILLMAR_PUBLIC_${t})
    get_property(private GLOBAL PROPERTY QUILLMAR_PRIVATE_${t})
    foreach(list_name IN ITEMS files public private)
      set(quoted)
      foreach(item IN LISTS ${list_name})
        list(APPEND quoted "\"${item}\"")
      endforeach()
      list(JOIN quoted ", " ${list_name}_json)
    endforeach()
    string(APPEND json "${sep}\n    \"${t}\": {\"files\": [${files_json}],\n"
      "      \"public\": [${public_json}], \"private\": [${private_json}]}")
    set(sep ",")
    foreach(f IN LISTS files)
      list(APPEND all_files ${CMAKE_SOURCE_DIR}/${f})
    endforeach()
  endforeach()
  string(APPEND json "\n  }\n}\n")
  set(manifest ${CMAKE_BINARY_DIR}/include_check/manifest.json)
  file(GENERATE OUTPUT ${manifest} CONTENT "${json}")
  set(stamp ${CMAKE_BINARY_DIR}/include_check/passed)
  add_custom_command(OUTPUT ${stamp}
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/check_includes.py ${manifest} ${stamp}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/check_includes.py ${manifest} ${all_files}
    COMMENT "Checking that every include stays within the target's links")
  add_custom_target(include_check ALL DEPENDS ${stamp})
endfunction()

# Generates the source that holds every file of resources/ and puts its path
# into <out_var>; the table is reached through src/resources.hpp.
function(quillmar_embedded_resources out_var)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_resources.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFILES="${files}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
    COMMENT "Embedding resources")
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
