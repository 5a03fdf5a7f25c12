# Signed requests seen from the wire (a local stand-in server), against the
# default-mode S3 server read back with boto3, and against the server that
# checks every signature.
qb_add_gtest(varn-s3-wire-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/s3_wire_test.cpp LIBS varn-core)
qb_add_gtest(varn-s3-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/s3_provider_test.cpp
             LIBS varn-core FIXTURES moto)
qb_add_gtest(varn-s3-auth-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/s3_auth_test.cpp
             LIBS varn-core FIXTURES moto_auth)
