# Writes OUTPUT, a C++ source that defines SYMBOL (a qualified name such as
# ns::kText) as a character array holding the text of INPUT.
file(READ ${INPUT} text)
string(REGEX MATCH "^(.*)::([^:]+)$" _ ${SYMBOL})
set(ns ${CMAKE_MATCH_1})
set(name ${CMAKE_MATCH_2})
if(text MATCHES "\\)qbtext\"")
  message(FATAL_ERROR "${INPUT} holds the literal's closing delimiter")
endif()
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n"
  "namespace ${ns} {\n"
  "extern const char ${name}[];\n"
  "const char ${name}[] = R\"qbtext(${text})qbtext\";\n"
  "}\n")
