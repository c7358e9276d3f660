# Shared by the shell test scripts (sourced): their verdict lines and their bounded waits. The
# sourcing script keeps the counts `passes` and `failures`.

check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then
    passes=$((passes + 1)); echo "ok: $what"
  else
    failures=$((failures + 1)); echo "FAILED: $what"
  fi
}

wait_until() {  # wait_until SECONDS COMMAND...: polls every 0.1 s, bounded
  local limit=$(($1 * 10)) i; shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
