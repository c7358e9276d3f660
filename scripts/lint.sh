#!/usr/bin/env bash
# The lint stage of the test command: ESLint and Prettier over every TypeScript folder (one
# configuration at the top: eslint.config.mjs, .prettierrc.json), clang-format over the C++ sources
# (.clang-format). Fails on any finding or any file that is not formatted; changes nothing.
# `npm run lint` and `clang-format -i <files>` at the top fix what can be fixed by themselves.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=0
echo "lint: eslint"
npx --no-install eslint --max-warnings 0 . || failed=1
echo "lint: prettier"
npx --no-install prettier --check --log-level warn . || failed=1
echo "lint: clang-format"
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror || failed=1
((failed == 0)) && echo "lint: clean"
exit "$failed"
