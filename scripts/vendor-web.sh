#!/usr/bin/env bash
# Fills web/vendor/ with the browser client's two libraries from node_modules
# (installed from package.json): the syntax highlighter's core and a chosen set
# of its languages as ES modules, and the noise suppressor's module, audio
# worklets and WebAssembly models. Safe to run again; copies only what changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
nm=${PELMAR_NODE_MODULES:-$root/node_modules}
out=$root/web/vendor
hl=$nm/highlight.js
ns=$nm/@sapphi-red/web-noise-suppressor

for need in "$hl/lib/core.js" "$ns/dist/index.js"; do
  [[ -f $need ]] || { echo "vendor-web: $need is missing; run npm ci first" >&2; exit 1; }
done

# Languages highlighted by name or detected automatically.
languages=(bash c cmake cpp csharp css diff dockerfile go graphql ini java javascript json kotlin
  less lua makefile markdown nginx objectivec perl php php-template plaintext powershell python
  python-repl r ruby rust scss shell sql swift typescript vbnet wasm xml yaml)

mkdir -p "$out/highlight/languages" "$out/noise-suppressor/rnnoise" "$out/noise-suppressor/gtcrn"

# Writes stdin to a file only when the content differs, so reruns leave
# timestamps (and the embedding step) alone.
put() {
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat >"$tmp"
  if cmp -s "$tmp" "$1"; then rm -f "$tmp"; else chmod 644 "$tmp" && mv -f "$tmp" "$1"; fi
}
copy() { cmp -s "$1" "$2" || cp "$1" "$2"; }

# The package's es/core.js re-exports the CommonJS build; wrap that build as
# a module the browser can import.
{
  echo '// highlight.js core, wrapped as an ES module.'
  echo 'const module = { exports: {} };'
  cat "$hl/lib/core.js"
  echo 'export default module.exports;'
} | put "$out/highlight/core.js"

for lang in "${languages[@]}"; do
  copy "$hl/es/languages/$lang.js" "$out/highlight/languages/$lang.js"
done
{
  echo '// The highlighter with the languages the client knows.'
  echo "import hljs from './core.js';"
  for lang in "${languages[@]}"; do
    id=${lang//-/_}
    echo "import $id from './languages/$lang.js';"
  done
  for lang in "${languages[@]}"; do
    echo "hljs.registerLanguage('$lang', ${lang//-/_});"
  done
  echo 'export default hljs;'
} | put "$out/highlight/index.js"
copy "$hl/LICENSE" "$out/highlight/LICENSE"

# Languages dropped from the list above leave no stale file behind.
for f in "$out"/highlight/languages/*.js; do
  name=${f##*/}
  [[ " ${languages[*]} " == *" ${name%.js} "* ]] || rm -f "$f"
done

copy "$ns/dist/index.js" "$out/noise-suppressor/index.js"
for f in rnnoise.wasm rnnoise_simd.wasm gtcrn.wasm; do
  copy "$ns/dist/$f" "$out/noise-suppressor/$f"
done
copy "$ns/dist/rnnoise/workletProcessor.js" "$out/noise-suppressor/rnnoise/workletProcessor.js"
copy "$ns/dist/gtcrn/workletProcessor.js" "$out/noise-suppressor/gtcrn/workletProcessor.js"
copy "$ns/LICENSE" "$out/noise-suppressor/LICENSE"
