# Writes INPUT's bytes into OUTPUT as the C++ array NAME (and NAME Size) in
# namespace tavro::report, so a page ships inside the program.
file(READ "${INPUT}" hex HEX)
get_filename_component(source "${INPUT}" NAME)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${source}; do not edit.\n#include <cstddef>\nnamespace tavro::report {\n"
  "extern const char ${NAME}[];\nextern const std::size_t ${NAME}Size;\n"
  "const char ${NAME}[] = {${bytes}'\\0'};\nconst std::size_t ${NAME}Size = ${size};\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
