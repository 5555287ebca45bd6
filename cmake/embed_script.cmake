# cmake -DIN=<script.js> -DOUT=<file.inc> -P embed_script.cmake
# Writes the script as a C++ raw string literal, without its leading "//" comment lines; OUT is
# only rewritten when its text changes.
file(READ "${IN}" text)
string(REGEX REPLACE "^(//[^\n]*\n)+" "" text "${text}")
if(text MATCHES "\\)JS\"")
  message(FATAL_ERROR "${IN} holds the literal's closing delimiter")
endif()
file(WRITE "${OUT}.tmp" "R\"JS(${text})JS\"\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
