#!/usr/bin/env bash
# Lints the client developer's reference: docs/openapi.yaml with Redocly's CLI (its recommended
# rules, every finding an error; docs/redocly.yaml) and docs/asyncapi.yaml with AsyncAPI's CLI
# (a warning fails too). The linters are the versions locked in tools/doclint, which
# scripts/install-deps.sh installs there with npm; nothing is installed globally.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=tools/doclint/node_modules/.bin
for tool in redocly asyncapi; do
  if [ ! -x "$bin/$tool" ]; then
    echo "lint-api-docs: $bin/$tool is missing; run scripts/install-deps.sh" >&2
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
