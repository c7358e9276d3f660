# Compiles a page tree into C++: a table of path -> bytes (see backend/webhost/asset_server.h).
# Run as a script so it works the same in every build, the mingw cross build included:
#   cmake -DROOT=<folder holding index.html> -DOUTPUT=<file.cpp> -P embed_assets.cmake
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
foreach(file IN LISTS files)
  file(READ "${ROOT}/${file}" hex HEX)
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

set(content "// Generated from the page tree by cmake/embed_assets.cmake. Do not edit.
#include \"asset_server.h\"

namespace orv::webhost {
namespace {

${body}
constexpr EmbeddedAsset kAssets[] = {
${table}};

}  // namespace

std::span<const EmbeddedAsset> EmbeddedAssets() { return kAssets; }

}  // namespace orv::webhost
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
