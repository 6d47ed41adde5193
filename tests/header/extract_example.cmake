# Writes the worked example of vqlib.h (the lines between "example begin"
# and "example end" of its comment, without the comment's margin) to OUT,
# so that the code users copy is the code the tests compile and run.
#   cmake -DHEADER=lib/vqlib.h -DOUT=stream_example.c -P extract_example.cmake
file(READ "${HEADER}" text)
string(REGEX MATCH "\n \\* example begin\n(.*)\n \\* example end\n" found "${text}")
if(NOT found)
  message(FATAL_ERROR "${HEADER} has no worked example between 'example begin' and 'example end'")
endif()
set(code "\n${CMAKE_MATCH_1}")
# Code lines carry the margin " *   ", blank ones only " *".
string(REPLACE "\n *   " "\n" code "${code}")
string(REPLACE "\n *\n" "\n\n" code "${code}")
string(REPLACE "\n *\n" "\n\n" code "${code}")
if(code MATCHES "\n \\*")
  message(FATAL_ERROR "${HEADER}: a line of the worked example lacks the margin ' *   '")
endif()
file(WRITE "${OUT}.tmp" "/* Extracted from ${HEADER}; edit it there. */${code}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
