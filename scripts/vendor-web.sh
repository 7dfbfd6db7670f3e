#!/usr/bin/env bash
# Fills web/vendor/ with the browser client's two libraries from node_modules
# (installed from package.json): the syntax highlighter's core with the most
# common of its languages as one ES module and the rest as a second one that
# loads when a code block needs it, and the noise suppressor's module, audio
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

# Languages highlighted by name or detected automatically: the common ones
# come with the core; the rest load with the first block that names one of
# them or needs detecting.
common=(bash css graphql javascript json plaintext python shell typescript xml)
more=(c cmake cpp csharp diff dockerfile go ini java kotlin less lua makefile markdown nginx
  objectivec perl php php-template powershell python-repl r ruby rust scss sql swift vbnet wasm yaml)

mkdir -p "$out/highlight" "$out/noise-suppressor/rnnoise" "$out/noise-suppressor/gtcrn"

copy() { cmp -s "$1" "$2" || cp "$1" "$2"; }

# Two ES modules: the core with the common languages, and the rest.
node "$root/scripts/bundle-highlight.mjs" "$hl" "$out/highlight.min.js" "${common[@]}" -- "$out/highlight-more.min.js" "${more[@]}"
copy "$hl/LICENSE" "$out/highlight/LICENSE"

# The per-language files of earlier builds are gone.
rm -rf "$out/highlight/languages" "$out/highlight/core.js" "$out/highlight/index.js"

copy "$ns/dist/index.js" "$out/noise-suppressor/index.js"
for f in rnnoise.wasm rnnoise_simd.wasm gtcrn.wasm; do
  copy "$ns/dist/$f" "$out/noise-suppressor/$f"
done
copy "$ns/dist/rnnoise/workletProcessor.js" "$out/noise-suppressor/rnnoise/workletProcessor.js"
copy "$ns/dist/gtcrn/workletProcessor.js" "$out/noise-suppressor/gtcrn/workletProcessor.js"
copy "$ns/LICENSE" "$out/noise-suppressor/LICENSE"
