# Every third-party library the program links, gathered into one interface
# target so that a module never spells out system paths itself.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

add_library(tessaline_deps INTERFACE)
target_compile_definitions(tessaline_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tessaline_deps INTERFACE
  nlohmann_json::nlohmann_json OpenSSL::Crypto OpenSSL::SSL CURL::libcurl
  PkgConfig::VTERM PkgConfig::PCRE2 PkgConfig::BROTLI PkgConfig::LIBSECRET
  Threads::Threads util)
