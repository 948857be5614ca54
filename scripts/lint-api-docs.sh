#!/usr/bin/env bash
# Lints the client developer's reference: docs/openapi.yaml with Redocly's CLI (its recommended
# rules, every finding an error; docs/redocly.yaml) and docs/asyncapi.yaml with AsyncAPI's CLI
# (a warning fails too). The linters are the versions locked in tools/doclint, installed there
# with npm (npm ci, and again only when the lock file changed since); nothing is installed
# globally. Node.js with npm: the machine's own when it has one, else Debian's.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v npm >/dev/null 2>&1; then
  echo "lint-api-docs: installing nodejs npm"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
doclint=tools/doclint
if [ ! -f "$doclint/node_modules/.package-lock.json" ] ||
   [ "$doclint/package-lock.json" -nt "$doclint/node_modules/.package-lock.json" ]; then
  echo "lint-api-docs: installing the linters in $doclint"
  (cd "$doclint" && npm ci --no-audit --no-fund --loglevel=error)
fi

bin=$doclint/node_modules/.bin
for tool in redocly asyncapi; do
  if [ ! -x "$bin/$tool" ]; then
    echo "lint-api-docs: $bin/$tool is missing after npm ci" >&2
    exit 1
  fi
done

"$bin/redocly" lint --config docs/redocly.yaml docs/openapi.yaml

# AsyncAPI's CLI reports its use over the network unless its settings say no: it is given a
# settings file of its own that does, so it neither sends anything nor writes to the home folder.
settings=$(mktemp)
trap 'rm -f "$settings"' EXIT
printf '{"analyticsEnabled":"false","infoMessageShown":"true","userID":"lint-api-docs"}\n' >"$settings"
ASYNCAPI_METRICS_CONFIG_PATH=$settings "$bin/asyncapi" validate --fail-severity=warn docs/asyncapi.yaml
echo "lint-api-docs: docs/openapi.yaml and docs/asyncapi.yaml pass"
