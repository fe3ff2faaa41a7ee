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

# A static library made of every .cpp below the given folders.
function(quillmar_component name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;LINK" ${ARGN})
  set(sources)
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.cc)
    list(APPEND sources ${s})
  endforeach()
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    # A component whose code has not landed yet still links.
    set(sources ${CMAKE_BINARY_DIR}/generated/empty_${name}.cpp)
    file(WRITE ${sources} "// empty component\n")
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC quillmar_deps ${ARG_LINK})
endfunction()

# Embeds every file of resources/ into a generated source; the table is reached
# through src/resources.hpp.
function(quillmar_embed_resources target)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_resources.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFILES="${files}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
    COMMENT "Embedding resources")
  target_sources(${target} PRIVATE ${out})
endfunction()
