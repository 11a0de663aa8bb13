# The codec, cipher and digest modules of the library.
set(ZEMRO_CRYPTO_SOURCES
  codec/zmaes.cpp
  codec/zmaes_aesni.cpp
  codec/zmaes_bitsliced.cpp
  codec/zmtoken.cpp
  digest/sha1.cpp
  digest/sha1_shani.cpp
  digest/sha224-256.cpp
  digest/sha256_shani.cpp
  digest/sha384-512.cpp
  digest/sha512_x86.cpp
  digest/sha_dispatch.cpp
  digest/usha.cpp
  digest/hmac.cpp
  digest/zmpbkdf2.cpp
)
