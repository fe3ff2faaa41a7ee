# The third-party libraries, all from Debian 12 packages (scripts/install-deps.sh
# installs them). Each component links the ones it uses itself (see
# quillmar_library in QuillmarHelpers.cmake); quillmar_headers_of tells the
# include check (tools/check_includes.py) which headers each one provides, so
# that a file including them without its target linking them fails the build.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(tomlplusplus REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED CONFIG)
find_package(fmt REQUIRED CONFIG)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
if(QUILLMAR_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
  include(GoogleTest)
endif()
if(QUILLMAR_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()

# quillmar_headers_of(<target> <header or prefix/>...): <target> provides these
# headers; a prefix ending in "/" stands for every header below it.
function(quillmar_headers_of target)
  foreach(h IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY QUILLMAR_THIRD_PARTY_HEADERS "${h}=${target}")
  endforeach()
endfunction()

quillmar_headers_of(Boost::headers boost/)
quillmar_headers_of(OpenSSL::Crypto openssl/)
quillmar_headers_of(OpenSSL::SSL openssl/)
quillmar_headers_of(tomlplusplus::tomlplusplus toml++/)
quillmar_headers_of(nlohmann_json::nlohmann_json nlohmann/)
quillmar_headers_of(fmt::fmt fmt/)
quillmar_headers_of(PkgConfig::SODIUM sodium.h sodium/)
quillmar_headers_of(PkgConfig::RE2 re2/)
quillmar_headers_of(PkgConfig::XKBCOMMON xkbcommon/)
quillmar_headers_of(quillmar_curl_headers curl/)
quillmar_headers_of(GTest::gtest gtest/)
quillmar_headers_of(GTest::gmock gtest/ gmock/)
quillmar_headers_of(GTest::gmock_main gtest/ gmock/)

# libprotobuf's classes of the rendezvous schema check our own codec in the
# tests, the benchmark and the fuzz target; the service does not link it.
if(QUILLMAR_BUILD_TESTS OR QUILLMAR_BUILD_BENCH OR QUILLMAR_FUZZ)
  find_package(Protobuf REQUIRED)
  quillmar_headers_of(protobuf::libprotobuf google/protobuf/)
endif()

# libcurl is not linked: the HTTP client loads it when it makes its first
# request (src/zebs_http/http_client/curl_library.hpp), so its dependency tree
# stays out of the idle service. Only its headers are used at build time.
add_library(quillmar_curl_headers INTERFACE)
target_include_directories(quillmar_curl_headers SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})

# What every target of the project builds with: includes written from the
# repository root ("libs/zeb_common/src/...", "src/ipc/..."), for sources and
# configured headers alike, and Asio's configuration (one for the whole
# program: its classes change with these definitions).
add_library(quillmar_build INTERFACE)
target_include_directories(quillmar_build INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(quillmar_build INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)
