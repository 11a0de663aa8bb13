# Codec and digest speed against OpenSSL's libcrypto, both in one process.
# OpenSSL is linked here only, never into the library. The OpenSSL calls
# live in a file of their own: its SHA1() would clash with the library's
# SHA1 algorithm number.
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(OpenSSL_FOUND)
  add_executable(zm_crypto_bench bench_crypto.cpp bench_crypto_openssl.cpp)
  set_source_files_properties(bench_crypto_openssl.cpp PROPERTIES
    COMPILE_DEFINITIONS OPENSSL_SUPPRESS_DEPRECATED)
  target_link_libraries(zm_crypto_bench PRIVATE zemro_static OpenSSL::Crypto)
else()
  message(STATUS "OpenSSL's libcrypto not found: zm_crypto_bench is not built")
endif()

# Timing leakage of AES on every path, by Welch's t-test (bench_dudect.cpp).
add_executable(zm_dudect_bench bench_dudect.cpp)
target_link_libraries(zm_dudect_bench PRIVATE zemro_static)
