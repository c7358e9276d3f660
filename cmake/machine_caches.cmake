# What one build compiled, kept on this machine outside the checkout for the next build: another build
# folder, or a fresh clone in another folder, reuses it. ORVANTIS_CACHE_ROOT holds both caches:
#   orvantis-ccache  every compile of every preset (gcc, clang, the mingw cross compilers) through
#                    ccache, when it is installed (ORVANTIS_CCACHE=OFF turns it off)
#   orvantis-pages   built page trees by origin and sources (cmake/build_pages.cmake)
if(DEFINED ENV{ORVANTIS_CACHE_ROOT})
  set(orv_cache_root "$ENV{ORVANTIS_CACHE_ROOT}")
elseif(NOT CMAKE_HOST_WIN32 AND "$ENV{HOME}" STREQUAL "/root")
  set(orv_cache_root /var/cache)
elseif(DEFINED ENV{HOME})
  set(orv_cache_root "$ENV{HOME}/.cache")
endif()
set(ORVANTIS_CACHE_ROOT "${orv_cache_root}" CACHE PATH "Folder of the machine's build caches (empty: none)")

find_program(ORV_CCACHE ccache)
option(ORVANTIS_CCACHE "Compile through ccache (into ORVANTIS_CACHE_ROOT/orvantis-ccache)" ON)
if(NOT ORV_CCACHE OR NOT ORVANTIS_CCACHE OR NOT ORVANTIS_CACHE_ROOT)
  return()
endif()

# Hits across clones in different folders: paths under the source folder are hashed relative to it
# (base_dir), the build folder itself is not hashed (nohashdir), and the objects name their files
# relative to the source folder (-ffile-prefix-map), so they are the same from any folder. Four
# presets' objects fit in the size limit.
# No precompiled headers: measured on the test files (sanitizer build, -O1 -g1), parsing is 15 % of a
# compile (6.5 of 42 CPU-s for the largest), of which a precompiled header would save only a part.
set(ORVANTIS_CCACHE_MAXSIZE "8G" CACHE STRING "Largest size of the compiler cache")
set(orv_compiler_launcher
    ${CMAKE_COMMAND} -E env
    CCACHE_DIR=${ORVANTIS_CACHE_ROOT}/orvantis-ccache
    CCACHE_MAXSIZE=${ORVANTIS_CCACHE_MAXSIZE}
    CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
    CCACHE_NOHASHDIR=1
    ${ORV_CCACHE})
set(CMAKE_C_COMPILER_LAUNCHER ${orv_compiler_launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${orv_compiler_launcher})
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>")
