# ID-token verification of organisation sign-in, measured by bench/sso-verify.sh
# against the RSA-2048 verify rate of `openssl speed` on the same machine.
add_executable(sso-verify-bench ${CMAKE_CURRENT_LIST_DIR}/sso/verify_tool.cpp)
target_link_libraries(sso-verify-bench PRIVATE quillbeckd-sso)

# Complete sign-ins against the tests' local OpenID Connect provider, measured
# by bench/sso-signin.sh against the provider's own token endpoint.
add_executable(sso-signin-bench ${CMAKE_CURRENT_LIST_DIR}/sso/signin_tool.cpp)
target_link_libraries(sso-signin-bench PRIVATE qbsso-testsupport quillbeckd-sso quillbeckd-core)
