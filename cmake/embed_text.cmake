# cmake -DIN=<file>[|<file>...] -DOUT=<.cc> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_text.cmake
# Compiles text files in: writes OUT defining `const char* <ns>::<name>()`,
# which returns the files' bytes joined in the order given.
string(REPLACE "|" ";" inputs "${IN}")
set(data "")
foreach(f IN LISTS inputs)
  file(READ ${f} part)
  string(APPEND data "${part}")
endforeach()
string(FIND "${data}" ")olvdata\"" bad)
if(NOT bad EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's delimiter")
endif()
set(text "// Generated at build time from ${IN}; do not edit.\n")
string(APPEND text "namespace ${NAMESPACE} {\n")
string(APPEND text "const char* ${FUNCTION}() {\n  return R\"olvdata(${data})olvdata\";\n}\n")
string(APPEND text "}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
