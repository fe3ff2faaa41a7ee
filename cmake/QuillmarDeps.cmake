# Every third-party library the project links, all from Debian 12 packages
# (scripts/install-deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(zstd REQUIRED CONFIG)
find_package(tomlplusplus REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED CONFIG)
find_package(fmt REQUIRED CONFIG)
find_package(Protobuf REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
if(QUILLMAR_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
  include(GoogleTest)
endif()
if(QUILLMAR_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()

# One interface target that carries the whole set, so components link alike.
add_library(quillmar_deps INTERFACE)
target_link_libraries(quillmar_deps INTERFACE
  Boost::headers OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  zstd::libzstd_shared tomlplusplus::tomlplusplus nlohmann_json::nlohmann_json
  fmt::fmt protobuf::libprotobuf PkgConfig::SODIUM PkgConfig::RE2 PkgConfig::UUID
  Threads::Threads ${CMAKE_DL_LIBS})
# libcurl is not linked: the HTTP client loads it when it makes its first
# request (src/zebs_http/http_client/curl_library.hpp), so its dependency tree
# stays out of the idle service. Only its headers are used at build time.
target_include_directories(quillmar_deps SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
target_compile_definitions(quillmar_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Includes are written from the repository root ("libs/zeb_common/src/...",
# "src/ipc/..."), for sources and for configured headers alike.
target_include_directories(quillmar_deps INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
