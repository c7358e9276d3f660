# Compiles a page tree into C++: a table of path -> bytes (see backend/webhost/asset_server.h).
# Run as a script so it works the same in every build, the mingw cross build included:
#   cmake -DROOT=<folder holding index.html> -DOUTPUT=<file.cpp> [-DGZIP=ON] -P embed_assets.cmake
# With GZIP=ON the table holds gzip copies of the text files instead (EmbeddedGzipCopies()), each
# compressed once here, and only where that makes it smaller: for the browser host, which serves them
# as stored to browsers that accept gzip.
# The output file is rewritten only when its content changes, so an unchanged tree compiles nothing.
if(NOT ROOT OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DROOT=<page tree> -DOUTPUT=<file.cpp> -P embed_assets.cmake")
endif()
if(NOT EXISTS "${ROOT}/index.html")
  message(FATAL_ERROR "embed_assets: ${ROOT} holds no index.html")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)

string(REPEAT "\\\\x.." 32 line_of_bytes)
set(body "")
set(table "")
set(index 0)
set(gzip_dir "${OUTPUT}.gz.d")
if(GZIP)
  file(REMOVE_RECURSE "${gzip_dir}")
  file(MAKE_DIRECTORY "${gzip_dir}")
endif()
foreach(file IN LISTS files)
  if(GZIP)
    if(NOT file MATCHES "\\.(html|js|mjs|css|svg|json|map|txt|xml|webmanifest)$")
      continue()
    endif()
    set(compressed "${gzip_dir}/${index}.gz")
    file(ARCHIVE_CREATE OUTPUT "${compressed}" PATHS "${ROOT}/${file}" FORMAT raw COMPRESSION GZip
         COMPRESSION_LEVEL 9 MTIME 0)
    file(SIZE "${ROOT}/${file}" plain_size)
    file(SIZE "${compressed}" compressed_size)
    if(NOT compressed_size LESS plain_size)
      continue()
    endif()
    file(READ "${compressed}" hex HEX)
  else()
    file(READ "${ROOT}/${file}" hex HEX)
  endif()
  # Every byte as \xNN: no escape can run into the next character, any byte is allowed.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # Lines of 32 bytes keep the generated file readable by editors and diff tools.
  string(REGEX REPLACE "(${line_of_bytes})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND body "constexpr char kFile${index}[] =\n    \"${escaped}\";\n")
  string(REPLACE "\\" "\\\\" name "${file}")
  string(REPLACE "\"" "\\\"" name "${name}")
  string(APPEND table "    {\"${name}\", {kFile${index}, sizeof kFile${index} - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(GZIP)
  file(REMOVE_RECURSE "${gzip_dir}")
  set(table_function EmbeddedGzipCopies)
else()
  set(table_function EmbeddedAssets)
endif()
if(table STREQUAL "")
  set(body "")
  set(table_type "constexpr std::span<const EmbeddedAsset> kAssets{};")
else()
  set(table_type "constexpr EmbeddedAsset kAssets[] = {\n${table}};")
endif()

set(content "// Generated from the page tree by cmake/embed_assets.cmake. Do not edit.
#include \"asset_server.h\"

namespace orv::webhost {
namespace {

${body}
${table_type}

}  // namespace

std::span<const EmbeddedAsset> ${table_function}() { return kAssets; }

}  // namespace orv::webhost
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
