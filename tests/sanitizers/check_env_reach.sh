#!/usr/bin/env bash
# A test script that starts a program with a cleared environment (env -i) must hand it
# the sanitizer options (sanitizer_env in tests/support/e2e_lib.sh): a sanitized child
# without them writes its report to its own standard error, where a test that tolerates
# the child's failure never looks, and the stage passes.
#   check_env_reach.sh TESTS-DIR
set -euo pipefail
tests=$1
bad=$(grep -rnE --include='*.sh' --exclude=check_env_reach.sh '(^|[^[:alnum:]_-])env -i' "$tests" |
    grep -vF 'env -i "${sanitizer_vars[@]}"' | grep -vE '^[^:]+:[0-9]+:[[:space:]]*#' || true)
if [ -n "$bad" ]; then
    echo "env -i without the sanitizer options (mapfile -t sanitizer_vars < <(sanitizer_env);"
    echo "env -i \"\${sanitizer_vars[@]}\" ...):"
    echo "$bad"
    exit 1
fi
echo "every cleared environment keeps the sanitizer options"
