# Writes the installer's list of the agent folder's files (run at build time, with cmake -P):
#   cmake -DAGENT_DIR=<folder> -DOUTPUT=<file.nsh> [-DREQUIRE_AGENT=ON] -P agent_files.cmake
# Every file under AGENT_DIR, subfolders included, becomes one File line of ORV_INSTALL_AGENT_FILES
# and one Delete line of ORV_REMOVE_AGENT_FILES, so that the uninstaller removes exactly what the
# installer put into $INSTDIR\nebula and nothing a user added there. With REQUIRE_AGENT a folder
# without nebula.exe is refused: a release without the agent could not connect.
cmake_minimum_required(VERSION 3.25)

if(REQUIRE_AGENT AND NOT EXISTS "${AGENT_DIR}/nebula.exe")
  message(FATAL_ERROR
    "The release installer needs the Windows agent, and ${AGENT_DIR}/nebula.exe is missing.\n"
    "Put nebula.exe from Nebula's Windows release (nebula-windows-amd64.zip, with the driver files "
    "that archive carries) into ${AGENT_DIR}, then build the target `installer` again.")
endif()

# NSIS reads "$" as the start of a variable.
function(nsis_text out text)
  string(REPLACE "$" "$$" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${AGENT_DIR}" "${AGENT_DIR}/*")
list(SORT files)

set(install "!macro ORV_INSTALL_AGENT_FILES\n  SetOutPath \"$INSTDIR\\nebula\"\n")
set(remove "!macro ORV_REMOVE_AGENT_FILES\n")
set(folders "")
set(current_folder "")
foreach(file IN LISTS files)
  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(name "${file}" NAME)
  # Every folder on the way down, for the removal (deepest first, below).
  set(part "${folder}")
  while(part)
    list(APPEND folders "${part}")
    get_filename_component(part "${part}" DIRECTORY)
  endwhile()

  string(REPLACE "/" "\\" target "nebula/${file}")
  if(folder)
    string(REPLACE "/" "\\" target_folder "nebula/${folder}")
  else()
    set(target_folder "nebula")
  endif()
  nsis_text(target "${target}")
  nsis_text(target_folder "${target_folder}")
  nsis_text(name "${name}")
  nsis_text(source "${AGENT_DIR}/${file}")
  if(NOT folder STREQUAL current_folder)
    string(APPEND install "  SetOutPath \"$INSTDIR\\${target_folder}\"\n")
    set(current_folder "${folder}")
  endif()
  string(APPEND install "  File \"/oname=${name}\" \"${source}\"\n")
  string(APPEND remove "  Delete \"$INSTDIR\\${target}\"\n")
endforeach()

list(REMOVE_DUPLICATES folders)
list(SORT folders)
list(REVERSE folders)  # a folder sorts before the folders inside it
foreach(folder IN LISTS folders)
  string(REPLACE "/" "\\" target_folder "nebula/${folder}")
  nsis_text(target_folder "${target_folder}")
  string(APPEND remove "  RMDir \"$INSTDIR\\${target_folder}\"\n")
endforeach()
string(APPEND remove "  RMDir \"$INSTDIR\\nebula\"\n")

string(APPEND install "!macroend\n")
string(APPEND remove "!macroend\n")
file(WRITE "${OUTPUT}" "; Generated from the files of ${AGENT_DIR}\n${install}${remove}")
