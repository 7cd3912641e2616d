# Writes every file under DIST into OUT as a table of {path, bytes, gzip}.
# Text files are stored gzip-compressed (a third of their size in the
# executable); the server sends them as they are to a client that takes gzip.
file(GLOB_RECURSE _files RELATIVE "${DIST}" "${DIST}/*")
list(SORT _files)
set(_body "// Generated from the built page; do not edit.\n#include \"files.h\"\n\nnamespace {\n")
set(_table "")
set(_i 0)
foreach(_f IN LISTS _files)
  set(_source "${DIST}/${_f}")
  set(_gzip false)
  if(_f MATCHES "\\.(html|js|css|svg|json)$")
    set(_source "${OUT}.part.gz")
    file(ARCHIVE_CREATE OUTPUT "${_source}" PATHS "${DIST}/${_f}" FORMAT raw COMPRESSION GZip
      COMPRESSION_LEVEL 9 MTIME 0)
    set(_gzip true)
  endif()
  file(READ "${_source}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  string(APPEND _body "const char f${_i}[] = {${_bytes} 0};\n")
  string(APPEND _table "    {\"/${_f}\", {f${_i}, ${_size}}, ${_gzip}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(REMOVE "${OUT}.part.gz")
string(APPEND _body "}  // namespace\n\nstd::span<const EmbeddedFile> uiFiles() {\n"
  "  static const EmbeddedFile files[] = {\n${_table}  };\n  return files;\n}\n")
file(WRITE "${OUT}" "${_body}")
