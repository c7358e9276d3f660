#!/usr/bin/env bash
# Makes the test installer (target `installer-test` of the windows build: the real installer with a
# stand-in nebula.exe) and runs it under wine in a fresh prefix of its own: silent install; the files,
# the Start-menu shortcut and the Uninstall entry; the program's own checks from the installed folder;
# the installer's resources; uninstall ends this install's agent and no other nebula.exe; silent
# uninstall leaves nothing of its own and keeps the user's .orvantis-vnet; upgrades keep one entry.
# Also checks that the release installer is refused without nebula.exe. Exits non-zero on failure.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${ORVANTIS_WINDOWS_BUILD:-$root/build/windows}
source scripts/windows-checks.sh
wine_with_fixed_layout "$@"

cmake --preset windows -B "$build" >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" --target installer-test || exit 1

version=$(cache_value "$build" ORVANTIS_VERSION)
setup=$build/orvantis-vnet-setup-$version-test.exe
older_setup=$build/orvantis-vnet-setup-0.0.1-older-test.exe
older_version=0.0.1
probe=$build/windows/installer/install-probe.exe
stand_in=$build/windows/installer/stand-in-agent.exe
test_agent=$build/windows/installer/test-agent  # what the test installer's nebula folder carries

# ---- the release installer without the agent ------------------------------------------------------
if [[ -e $build/nebula/nebula.exe ]]; then
  echo "skip the refusal check: $build/nebula holds a nebula.exe"
else
  release=$build/orvantis-vnet-setup-$version.exe
  rm -f "$release"
  refusal=$(cmake --build "$build" --target installer 2>&1)
  status=$?
  check "release installer refused without nebula.exe, saying so" \
    bash -c '(($1 != 0)) && grep -q "nebula.exe is missing" <<<"$2" && [[ ! -e $3 ]]' _ "$status" "$refusal" "$release"
fi

# ---- a fresh prefix of our own ----------------------------------------------------------------------
work=$build/installer-test
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
# No Mono or Gecko dialogs, and no Linux menu entries made for Windows shortcuts.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
rm -rf "$work" && mkdir -p "$work"
timeout 300 wineboot --init >/dev/null 2>&1 || { echo "FAIL creating the wine prefix"; exit 1; }
started=()  # stand-in processes of ours, ended at exit
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  end_wine_prefix
}
trap cleanup EXIT
wineserver --persistent=60

win_path() { timeout 60 winepath -w "$1" 2>/dev/null; }
unix_path() { timeout 60 winepath -u "$1" 2>/dev/null; }
profile=$(unix_path "$(timeout 60 wine cmd /c 'echo %USERPROFILE%' 2>/dev/null | tr -d '\r')")
shortcut=$(unix_path 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\orvantis-vnet.lnk')
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\orvantis-vnet'
[[ -d $profile && -n $shortcut ]] || { echo "FAIL reading the prefix's folders"; exit 1; }

# The user's own configuration, which no uninstall may touch.
mkdir -p "$profile/.orvantis-vnet"
printf '# the user'"'"'s own overlay configuration\n' >"$profile/.orvantis-vnet/nebula.yml"
cp "$profile/.orvantis-vnet/nebula.yml" "$work/nebula.yml.before"

# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds; fails after SECONDS (or
# as many polls).
wait_for() {
  local tries=$(($1 * 5)) deadline=$((SECONDS + $1)); shift
  for ((; tries > 0 && SECONDS <= deadline; tries--)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# This prefix's wine processes whose command line matches the extended regular expression.
prefix_pids() {
  local cmdline proc
  for cmdline in $(grep -lzE -- "$1" /proc/[0-9]*/cmdline 2>/dev/null); do
    proc=${cmdline%/cmdline}
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "$proc/environ" 2>/dev/null && echo "${proc#/proc/}"
  done
}
no_uninstaller_runs() { [[ -z $(prefix_pids '\\~nsu[^\\]*\.tmp\\') ]]; }

# install SETUP [WINDOWS_FOLDER]: silent install, into the folder when given. /D= takes the rest of
# the command line as it is, blanks included and unquoted, so it goes through cmd, with the installer
# copied to a path without blanks.
install() {
  if (($# == 2)); then
    cp "$1" "$(unix_path 'C:\setup-test.exe')"
    timeout 120 wine cmd /c "C:\setup-test.exe /S /D=$2" >/dev/null 2>&1
  else
    timeout 120 wine "$1" /S >/dev/null 2>&1
  fi
}

# uninstall WINDOWS_FOLDER: the uninstaller as a user starts it. It copies itself to the temporary
# folder, starts the copy and returns at once: the copy's end is the uninstall's.
uninstall() {
  timeout 60 wine "$1\\uninstall.exe" /S >/dev/null 2>&1 || return 1
  wait_for 120 no_uninstaller_runs
}

# start_stand_in WINDOWS_EXE NAME: runs a stand-in under wine in the background until it is ended;
# returns once it really runs (it has written its ready file), its pid in started_pid.
start_stand_in() {
  local ready=$work/$2.ready
  rm -f "$ready"
  wine "$1" -ready "$(win_path "$work")\\$2.ready" >/dev/null 2>&1 &
  started_pid=$!
  started+=("$started_pid")
  wait_for 60 test -s "$ready"
}
running() { kill -0 "$1" 2>/dev/null; }
ended() { wait_for 10 bash -c '! kill -0 "$1" 2>/dev/null' _ "$1"; }

# The registry as text: reg export writes UTF-16, which reg query's console output cannot carry for
# letters outside the ANSI code page.
reg_values() {  # reg_values KEY: "name=value" lines (strings unescaped, dword:xxxxxxxx as decimal)
  rm -f "$work/key.reg"
  timeout 60 wine reg export "$1" "$(win_path "$work")\\key.reg" /y >/dev/null 2>&1 || return 1
  iconv -f UTF-16 -t UTF-8 "$work/key.reg" | tr -d '\r' | python3 -c '
import re, sys
for line in sys.stdin:
    m = re.match(r"^\"(.*)\"=(?:\"(.*)\"|dword:([0-9a-f]{8}))$", line.rstrip("\n"))
    if m:
        value = m.group(2) if m.group(3) is None else str(int(m.group(3), 16))
        print(m.group(1) + "=" + value.replace("\\\"", "\"").replace("\\\\", "\\"))'
}
key_exists() { timeout 60 wine reg query "$1" >/dev/null 2>&1; }
entries_named() {  # how many Uninstall entries, in both registry views, are called orvantis-vnet
  local view count=0
  for view in 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' \
              'HKLM\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall' \
              'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'; do
    count=$((count + $(timeout 60 wine reg query "$view" /s 2>/dev/null | tr -d '\r' |
      grep -cE '^ +DisplayName +REG_SZ +orvantis-vnet$')))
  done
  echo "$count"
}
one_entry() { [[ $(entries_named) == 1 ]]; }
no_entry() { [[ $(entries_named) == 0 ]] && ! key_exists "$uninstall_key"; }

# Every file that the installer puts into FOLDER: the program, the uninstaller, and the test agent
# folder's files under nebula\.
expected_files() {
  { echo orvantis-vnet.exe; echo uninstall.exe; (cd "$test_agent" && find . -type f | sed 's|^\./|nebula/|'); } | sort
}
installed_files() { (cd "$1" && find . -type f | sed 's|^\./||' | sort); }
same_files() { diff <(expected_files) <(installed_files "$1"); }
same_contents() {
  local dir=$1 file
  cmp -s "$build/orvantis-vnet.exe" "$dir/orvantis-vnet.exe" || { echo "     orvantis-vnet.exe differs"; return 1; }
  while IFS= read -r file; do
    cmp -s "$test_agent/$file" "$dir/nebula/$file" || { echo "     nebula/$file differs"; return 1; }
  done < <(cd "$test_agent" && find . -type f | sed 's|^\./||')
}

entry_is() {  # entry_is WINDOWS_FOLDER VERSION: the Uninstall entry describes that install
  local win=$1 version=$2 values size_kb expected_kb
  values=$(reg_values "$uninstall_key") || return 1
  local line missing=0
  for line in "DisplayName=orvantis-vnet" "DisplayVersion=$version" "Publisher=orvantis-vnet" \
              "DisplayIcon=\"$win\\orvantis-vnet.exe\",0" "InstallLocation=$win" \
              "UninstallString=\"$win\\uninstall.exe\"" "QuietUninstallString=\"$win\\uninstall.exe\" /S" \
              "NoModify=1" "NoRepair=1"; do
    grep -qxF -- "$line" <<<"$values" || { echo "     expected $line"; missing=1; }
  done
  # EstimatedSize is in KiB; within a KiB per file of the installed files' total.
  size_kb=$(sed -n 's/^EstimatedSize=//p' <<<"$values")
  local dir files bytes
  dir=$(unix_path "$win")
  files=$(find "$dir" -type f | wc -l)
  bytes=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  expected_kb=$((bytes / 1024))
  if [[ -z $size_kb ]] || ((size_kb < expected_kb - files || size_kb > expected_kb + files)); then
    echo "     EstimatedSize ${size_kb:-missing}, the files take $expected_kb KiB"
    missing=1
  fi
  ((missing == 0)) || sed 's/^/     entry: /' <<<"$values"
  ((missing == 0))
}

# shortcut_is WINDOWS_FOLDER: the Start-menu shortcut starts that install's program, with its icon.
# The target is read from the link's item list, which the shell resolves (wine also stores the path
# as ANSI text, where letters outside the code page turn into "?").
shortcut_is() {
  local win=$1 report
  report=$(timeout 60 wine "$probe" shortcut "$(win_path "$shortcut")" 2>&1 | tr -d '\r')
  grep -qxF "target_id_list=$win\\orvantis-vnet.exe" <<<"$report" &&
    grep -qxF "icon=$win\\orvantis-vnet.exe,0" <<<"$report" ||
    { sed 's/^/     shortcut: /' <<<"$report"; return 1; }
}

user_folder_kept() { cmp -s "$work/nebula.yml.before" "$profile/.orvantis-vnet/nebula.yml"; }
nothing_left() {  # nothing_left WINDOWS_FOLDER: no file, folder, shortcut or entry of the install
  local dir
  dir=$(unix_path "$1")
  [[ ! -e $dir ]] || { find "$dir" | sed 's/^/     left: /'; return 1; }
  [[ ! -e $shortcut ]] || { echo "     left: $shortcut"; return 1; }
  no_entry || { echo "     left: the Uninstall entry"; return 1; }
}

numbers=$(four_numbers "$version")
check "installer: version resource $version ($numbers), named orvantis-vnet" resources_carry "$probe" "$setup" \
  "file_version=$numbers" "product_version=$numbers" "FileVersion=$numbers" "ProductVersion=$version" \
  "ProductName=orvantis-vnet" "CompanyName=orvantis-vnet"
check "installer: asks for administrator rights, as the program does; icon carried" resources_carry "$probe" \
  "$setup" "execution_level=requireAdministrator" "icon=yes"

# Another copy of the agent and of the program, in a folder of their own: never ended by this install.
elsewhere=$(unix_path 'C:\elsewhere')
mkdir -p "$elsewhere/nebula"
cp "$stand_in" "$elsewhere/nebula/nebula.exe"
cp "$stand_in" "$elsewhere/orvantis-vnet.exe"

# ---- install, check, uninstall: one round per install folder ------------------------------------------
# The default (Program Files, chosen without /D) and a chosen folder with a blank and Chinese letters.
rounds=("C:\\Program Files\\orvantis-vnet|" "C:\\应用 程序\\orvantis-vnet|/D")
for round in "${rounds[@]}"; do
  win=${round%%|*}
  dir=$(unix_path "$win")
  label="install into $win"
  echo "::: $label"
  if [[ ${round#*|} == /D ]]; then install "$setup" "$win"; else install "$setup"; fi
  check "$label: silent install succeeds" test $? -eq 0
  check "$label: exactly the program, the uninstaller and the agent folder's files" same_files "$dir"
  check "$label: the files are the ones built" same_contents "$dir"
  check "$label: Start-menu shortcut to the program, with its icon" shortcut_is "$win"
  check "$label: one Uninstall entry" one_entry
  check "$label: the entry's name, version $version, publisher, icon, location, commands, size" entry_is "$win" "$version"
  check_program_folder "$label: installed program" "$dir" "$probe" "$version"
  check "$label: the uninstaller's version resource and administrator manifest" resources_carry "$probe" \
    "$win\\uninstall.exe" "ProductVersion=$version" "file_version=$numbers" \
    "execution_level=requireAdministrator"

  # This install's agent runs, and so do another nebula.exe and another orvantis-vnet.exe elsewhere.
  start_stand_in "$win\\nebula\\nebula.exe" installed-agent; installed_agent=$started_pid
  start_stand_in 'C:\elsewhere\nebula\nebula.exe' other-agent; other_agent=$started_pid
  start_stand_in 'C:\elsewhere\orvantis-vnet.exe' other-program; other_program=$started_pid
  check "$label: the three stand-ins run" bash -c '[[ -s $1 && -s $2 && -s $3 ]]' _ \
    "$work/installed-agent.ready" "$work/other-agent.ready" "$work/other-program.ready"

  uninstall "$win"
  check "$label: silent uninstall ends (waited for its copy in the temporary folder)" test $? -eq 0
  check "$label: uninstall ended this install's nebula.exe" ended "$installed_agent"
  check "$label: uninstall left the other nebula.exe running" running "$other_agent"
  check "$label: uninstall left the other orvantis-vnet.exe running" running "$other_program"
  check "$label: no file, folder, shortcut or Uninstall entry left" nothing_left "$win"
  check "$label: the user's .orvantis-vnet\\nebula.yml kept" user_folder_kept
  kill "$other_agent" "$other_program" 2>/dev/null
  ended "$other_agent"; ended "$other_program"
done

# ---- upgrades ------------------------------------------------------------------------------------
win='C:\Program Files\orvantis-vnet'
dir=$(unix_path "$win")
echo "::: upgrade over an older install whose agent runs"
install "$older_setup"
check "older install: succeeds, with its own version and a driver file that later versions dropped" \
  bash -c '(($1 == 0)) && [[ -f $2/nebula/dist/windows/retired-driver.txt ]]' _ $? "$dir"
check "older install: entry version $older_version" entry_is "$win" "$older_version"
start_stand_in "$win\\nebula\\nebula.exe" older-agent; older_agent=$started_pid
install "$setup"
check "upgrade: silent install succeeds" test $? -eq 0
check "upgrade: ended the older install's agent" ended "$older_agent"
check "upgrade: exactly the new files (the dropped driver file is gone)" same_files "$dir"
check "upgrade: the files are the new ones" same_contents "$dir"
check "upgrade: one Uninstall entry" one_entry
check "upgrade: the entry now names version $version" entry_is "$win" "$version"
check "upgrade: the new uninstaller" resources_carry "$probe" "$win\\uninstall.exe" "ProductVersion=$version"

echo "::: the same installer again"
install "$setup"
check "reinstall: silent install succeeds" test $? -eq 0
check "reinstall: exactly the same files" same_files "$dir"
check "reinstall: one Uninstall entry" one_entry
check "reinstall: the entry is unchanged" entry_is "$win" "$version"
uninstall "$win"
check "after the upgrades: silent uninstall ends" test $? -eq 0
check "after the upgrades: nothing left" nothing_left "$win"
check "after the upgrades: the user's .orvantis-vnet\\nebula.yml kept" user_folder_kept

echo "installer: $(stat -c %s "$setup") bytes ($(basename "$setup"))"
((failed == 0)) && echo "installer: all passed" || echo "installer: $failed failed"
((failed == 0))
