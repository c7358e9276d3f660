# keep_newest (cmake/keep_newest.cmake), as the page cache uses it: type-check stamps (files) and page
# trees (folders dated by their index.html), both pruned in one run.
#   cmake -DWORK=<empty folder> -P keep_newest_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/keep_newest.cmake)
if(NOT WORK)
  message(FATAL_ERROR "keep_newest_test: WORK is not set")
endif()
file(REMOVE_RECURSE "${WORK}")
set(failures 0)

# make(PATH SECONDS [tree]): a file, or a page tree, last used at that many seconds after the epoch.
function(make path seconds)
  set(stamp "${path}")
  if(ARGN STREQUAL "tree")
    set(stamp "${path}/index.html")
  endif()
  get_filename_component(parent "${stamp}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(WRITE "${stamp}" "")
  execute_process(COMMAND touch -d "@${seconds}" "${stamp}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "touch failed for ${stamp}")
  endif()
endfunction()

# expect(FOLDER NAME...): exactly these names are left in FOLDER.
function(expect case folder)
  file(GLOB left LIST_DIRECTORIES true RELATIVE "${folder}" "${folder}/*")
  list(SORT left)
  set(wanted ${ARGN})
  list(SORT wanted)
  if(NOT left STREQUAL wanted)
    message(SEND_ERROR "${case}: left [${left}], expected [${wanted}]")
  endif()
endfunction()

# Files: the two last used stay, whatever their names' order.
foreach(name_seconds a:400 b:100 c:300 d:200)
  string(REPLACE ":" ";" pair "${name_seconds}")
  list(GET pair 0 name)
  list(GET pair 1 seconds)
  make("${WORK}/files/${name}" ${seconds})
endforeach()
file(GLOB entries "${WORK}/files/*")
keep_newest(2 ${entries})
expect("files" "${WORK}/files" a c)

# As many entries as kept, or fewer: nothing goes.
make("${WORK}/few/x" 100)
make("${WORK}/few/y" 200)
file(GLOB entries "${WORK}/few/*")
keep_newest(2 ${entries})
expect("no more than kept" "${WORK}/few" x y)

# Stamps and trees pruned one after the other in one scope: each call sorts only its own entries (an
# older tree must not be kept because the stamps' list was sorted with it).
foreach(i RANGE 1 5)
  make("${WORK}/cache/type-checked/s${i}" ${i}00)
endforeach()
make("${WORK}/cache/old" 50 tree)
make("${WORK}/cache/mid" 150 tree)
make("${WORK}/cache/new" 900 tree)
file(GLOB stamps "${WORK}/cache/type-checked/*")
keep_newest(3 ${stamps})
file(GLOB trees LIST_DIRECTORIES true "${WORK}/cache/*/index.html")
list(TRANSFORM trees REPLACE "/index.html$" "")
keep_newest(2 ${trees})
expect("stamps" "${WORK}/cache/type-checked" s3 s4 s5)
expect("trees" "${WORK}/cache" mid new type-checked)
file(GLOB left_in_tree RELATIVE "${WORK}/cache/new" "${WORK}/cache/new/*")
if(NOT left_in_tree STREQUAL "index.html")
  message(SEND_ERROR "a kept tree lost its files: [${left_in_tree}]")
endif()

file(REMOVE_RECURSE "${WORK}")
