# Writes the file IN into OUT as a C++ byte array named NAME (with NAME_size).
# Usage: cmake -DIN=... -DOUT=... -DNAME=... -P embed_bytes.cmake
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
  bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.
#include <cstddef>
#include <cstdint>
namespace trelk {
extern const std::uint8_t ${NAME}[];
extern const std::size_t ${NAME}_size;
alignas(8) const std::uint8_t ${NAME}[] = {
${bytes}};
const std::size_t ${NAME}_size = sizeof(${NAME});
}  // namespace trelk
")
