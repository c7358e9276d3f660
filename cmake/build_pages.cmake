# Builds the pages (frontend/, Vite) into a build folder's page tree, or copies them from the page cache
# when the same sources were already built for the same cloud origin: by another build folder, or by
# another clone on this machine. The key is the origin, the lock file and every source and
# configuration file of frontend/ (names and contents), so any change builds again. The type check
# does not depend on the origin: sources that passed it once (for any origin) are not checked again,
# so two origins' trees cost one check.
#   cmake -DFRONTEND=<frontend/> -DOUT=<page tree> -DORIGIN=<origin> -DNPM=<npm> [-DCACHE=<folder>]
#         -P build_pages.cmake
# Without CACHE the pages are always built.
foreach(var FRONTEND OUT ORIGIN NPM)
  if(NOT ${var})
    message(FATAL_ERROR "build_pages: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/keep_newest.cmake)

file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${FRONTEND}" "${FRONTEND}/src/*" "${FRONTEND}/public/*")
file(GLOB top LIST_DIRECTORIES false RELATIVE "${FRONTEND}" "${FRONTEND}/*.html" "${FRONTEND}/*.json"
     "${FRONTEND}/*.ts" "${FRONTEND}/*.js" "${FRONTEND}/*.mjs" "${FRONTEND}/*.cjs")
list(APPEND sources ${top})
list(SORT sources)
set(fingerprint "")
foreach(file IN LISTS sources)
  file(SHA256 "${FRONTEND}/${file}" hash)
  string(APPEND fingerprint "${file} ${hash}\n")
endforeach()
string(SHA256 checked_key "${fingerprint}")
string(SHA256 key "origin ${ORIGIN}\n${fingerprint}")

if(CACHE AND EXISTS "${CACHE}/${key}/index.html")
  message(STATUS "Pages for ${ORIGIN}: up to date in the page cache (${CACHE}/${key})")
  file(TOUCH_NOCREATE "${CACHE}/${key}/index.html")  # last used: the oldest trees go first
  file(REMOVE_RECURSE "${OUT}")
  file(COPY "${CACHE}/${key}/" DESTINATION "${OUT}")
  return()
endif()

# The type check (what `npm run build` runs before Vite), once per set of sources.
set(checked_stamp "${CACHE}/type-checked/${checked_key}")
if(CACHE AND EXISTS "${checked_stamp}")
  message(STATUS "Pages: these sources passed the type check already")
  file(TOUCH_NOCREATE "${checked_stamp}")
else()
  execute_process(COMMAND ${NPM} --prefix ${FRONTEND} run typecheck-app RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "build_pages: the pages' type check failed (${status})")
  endif()
  if(CACHE)
    file(MAKE_DIRECTORY "${CACHE}/type-checked")
    file(TOUCH "${checked_stamp}")
    # Only the 32 used last are kept.
    file(GLOB stamps LIST_DIRECTORIES false "${CACHE}/type-checked/*")
    keep_newest(32 ${stamps})
  endif()
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env VITE_CLOUD_ORIGIN=${ORIGIN} ${NPM} --prefix ${FRONTEND} run bundle -- --outDir ${OUT} --emptyOutDir
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "build_pages: the page build failed (${status})")
endif()

if(CACHE)
  # Into the cache under a name of this run's own, then renamed into place: another build storing the
  # same pages at the same time leaves one complete copy.
  string(RANDOM LENGTH 12 tag)
  file(MAKE_DIRECTORY "${CACHE}")
  file(COPY "${OUT}/" DESTINATION "${CACHE}/.${key}.${tag}")
  # (A rename onto a complete tree fails, which leaves that one.)
  file(RENAME "${CACHE}/.${key}.${tag}" "${CACHE}/${key}" RESULT renamed)
  file(REMOVE_RECURSE "${CACHE}/.${key}.${tag}")
  # Only the eight trees used last are kept.
  file(GLOB kept LIST_DIRECTORIES true "${CACHE}/*/index.html")
  list(TRANSFORM kept REPLACE "/index.html$" "")
  list(FILTER kept EXCLUDE REGEX "/\\.[^/]*$")  # another build's tree still being stored
  keep_newest(8 ${kept})
endif()
