# The crypto and compression helpers stand on Debian's mbed TLS 2 and zlib.
find_package(ZLIB REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
target_link_libraries(velutil PUBLIC ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB} ZLIB::ZLIB)
