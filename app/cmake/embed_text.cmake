# Writes a C++ source defining qv::shell::host_invoke_script() from a text file.
# cmake -DINPUT=file -DOUTPUT=file.cpp -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR bytes "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}" "// Generated at build time; do not edit.\n#include <string_view>\n\nnamespace qv::shell {\nnamespace {\nconst char script[] = {\n${body}0x00};\n}  // namespace\n\nstd::string_view host_invoke_script() { return {script, ${bytes}}; }\n\n}  // namespace qv::shell\n")
