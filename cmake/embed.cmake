# Turns INPUT (a binary file) into OUTPUT, a C++ source defining the bytes.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR count "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}" "#include <cstddef>\nnamespace tolvaren {\nextern const unsigned char kIconPng[] = {\n${body}\n};\nextern const std::size_t kIconPngSize = ${count};\n}\n")
