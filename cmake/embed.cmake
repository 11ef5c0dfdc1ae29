# Turns a text resource into a C++ source that defines
#   const std::string_view morvia::resources::<NAME>
# holding the file's bytes (one trailing line feed dropped, so editors may
# end the file with one). Run as: cmake -DIN=... -DOUT=... -DNAME=... -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
if(len GREATER 1)
  math(EXPR last "${len} - 2")
  string(SUBSTRING "${hex}" ${last} 2 tail)
  if(tail STREQUAL "0a")
    string(SUBSTRING "${hex}" 0 ${last} hex)
  endif()
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; edit that file instead.
#include <string_view>
namespace morvia::resources {
namespace { const char data[] = {${bytes} '\\0'}; }
extern const std::string_view ${NAME};
const std::string_view ${NAME}(data, ${size});
}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
