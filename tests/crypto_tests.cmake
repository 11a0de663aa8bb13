# AES-128 and the token codec, the SHA family, HMAC and PBKDF2, against the
# published vectors and the generated reference cases in vectors/.
add_executable(zm_crypto_tests
  test_aes.cpp test_sha.cpp test_hmac.cpp test_pbkdf2.cpp)
target_link_libraries(zm_crypto_tests PRIVATE zemro_static GTest::gtest_main)
target_compile_definitions(zm_crypto_tests PRIVATE
  ZM_CRYPTO_VECTOR_DIR="${CMAKE_CURRENT_SOURCE_DIR}/vectors")
# Test names get a crypto. prefix so that ctest -R crypto selects them.
gtest_discover_tests(zm_crypto_tests TEST_PREFIX crypto. DISCOVERY_TIMEOUT 30)

# The digest and codec entry points are exported from the shared library
# under their C names; the emulator's challenge-response links against hmac.
add_test(NAME crypto_exported_symbols
         COMMAND sh -c "nm -D --defined-only $<TARGET_FILE:zemro> | awk '{print $3}' > crypto_exported.txt && for f in zemro_aes_encrypt zemro_aes_decrypt zemro_generate zemro_parse SHA1Reset SHA224Input SHA384FinalBits SHA512Result USHAReset USHAHashSizeBits hmac hmacReset hmacInput hmacFinalBits hmacResult zm_hmac_sha1 zm_pbkdf2; do grep -qx $f crypto_exported.txt || { echo missing $f; exit 1; }; done"
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
