# Checks shared by the Windows test scripts (sourced, not run): verdict lines, and the checks of the
# program as it is shipped, run on the build folder (test-windows.sh) and on an installed folder
# (test-installer.sh). Needs WINEPREFIX set and an initialised prefix.

# wine 8 starts a process only when it can map the shared user data page at 0x7ffe0000. With the
# address space laid out at random, something else now and then sits there and the new process dies at
# once ("failed to map the shared user data"; CreateProcess fails with "Internal error", and a console
# program whose console host dies so may never get going). Every wine process of the tests therefore
# runs with the layout fixed (setarch -R, which the processes they start inherit): the calling script
# runs itself again that way.
wine_with_fixed_layout() {  # wine_with_fixed_layout "$@", before anything else of the script runs
  [[ -n ${ORV_WINE_FIXED_LAYOUT:-} ]] && return 0
  export ORV_WINE_FIXED_LAYOUT=1
  exec setarch "$(uname -m)" -R "$0" "$@"
}

failed=0
check() {  # check NAME COMMAND...: one verdict line per check
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failed=$((failed + 1)); fi
}

cache_value() {  # cache_value BUILD NAME: a variable of the build's CMake cache
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

four_numbers() {  # four_numbers 1.0.3 -> 1.0.3.0, as the Windows version resource carries it
  local numbers=() n
  for n in $(grep -oE '[0-9]+' <<<"$1"); do numbers+=("$n"); done
  while ((${#numbers[@]} < 4)); do numbers+=(0); done
  local IFS=.
  echo "${numbers[*]:0:4}"
}

# resources_carry PROBE FILE LINE...: install-probe's report on FILE's resources, read through the
# Windows API under wine, has every LINE ("key=value").
resources_carry() {
  local probe=$1 file=$2; shift 2
  local report line missing=0
  [[ $file == /* ]] && file=$(winepath -w "$file")
  report=$(timeout 60 wine "$probe" resources "$file" 2>&1 | tr -d '\r')
  for line; do
    grep -qxF -- "$line" <<<"$report" || { echo "     $file: expected $line"; missing=1; }
  done
  ((missing == 0)) || sed 's/^/     report: /' <<<"$report"
  ((missing == 0))
}

# check_program_folder LABEL DIR PROBE VERSION: the program's folder as it is shipped: the executable
# needs no mingw DLL, carries its version resource, manifest and icon; the nebula folder is beside it.
check_program_folder() {
  local label=$1 dir=$2 probe=$3 version=$4
  local exe=$dir/orvantis-vnet.exe
  check "$label: orvantis-vnet.exe present" test -f "$exe"
  check "$label: nebula folder beside it" test -d "$dir/nebula"
  check "$label: no mingw runtime DLL needed" \
    bash -c "! (x86_64-w64-mingw32-objdump -p '$exe' | grep -iE 'DLL Name: (libstdc|libgcc|libwinpthread)')"
  local numbers
  numbers=$(four_numbers "$version")
  check "$label: version resource $version ($numbers), named orvantis-vnet" resources_carry "$probe" "$exe" \
    "file_version=$numbers" "product_version=$numbers" "FileVersion=$numbers" "ProductVersion=$version" \
    "FileDescription=orvantis-vnet" "ProductName=orvantis-vnet"
  check "$label: manifest asks for administrator rights, icon carried" resources_carry "$probe" "$exe" \
    "execution_level=requireAdministrator" "icon=yes"
}

# Ends every wine process of this prefix: the wine server's own kill first, then whatever wine process
# outlived it. A console host (conhost.exe) once survived the server's kill, orphaned, and held the
# test stage's output pipe open, so the stage never ended. Only wine's own programs are matched, never
# the scripts that share the prefix's variable.
end_wine_prefix() {
  timeout 30 wineserver --kill >/dev/null 2>&1
  local proc
  for proc in /proc/[0-9]*; do
    [[ $(readlink "$proc/exe" 2>/dev/null) == /usr/lib/wine/* ]] || continue
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "$proc/environ" 2>/dev/null && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  return 0
}
