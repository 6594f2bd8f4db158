#!/usr/bin/env bash
# The build's caching glslc must give what glslc gives: for a second output path, for a changed
# include, and for a call that writes to stdout.
# usage: glslc_cache_check.sh CACHED_GLSLC WORK_DIR
set -euo pipefail
cached="$1" work="$2"
rm -rf "$work" && mkdir -p "$work/real" && cd "$work"
cat >tiny.comp <<'EOF'
#version 450
#include "scale.glsl"
layout(local_size_x = 1) in;
layout(binding = 0) buffer B { float v[]; };
void main() { v[gl_GlobalInvocationID.x] *= SCALE; }
EOF
# Unique to this run, so the first call below cannot find an entry left by an earlier one.
scale() { printf '#define SCALE %s.5\n' "$1" >scale.glsl; }
compile() {  # glslc, output
  "$1" -fshader-stage=compute --target-env=vulkan1.2 -O "$PWD/tiny.comp" -o "$PWD/$2" -MD -MF "$PWD/$2.d"
}
same() { cmp -s "$1" "$2" || { echo "$3"; exit 1; }; }

scale "$$"
compile glslc real/first.spv
compile "$cached" first.spv
same real/first.spv first.spv "the first compile differs from glslc's"
compile "$cached" second.spv
same first.spv second.spv "a second output path got other code"
grep -q "^$PWD/second.spv: " second.spv.d || { echo "the dependency file names another output:"; cat second.spv.d; exit 1; }
grep -q "scale.glsl" second.spv.d || { echo "the dependency file lost the include:"; cat second.spv.d; exit 1; }

scale "$(( $$ + 1 ))"
compile glslc real/changed.spv
compile "$cached" changed.spv
same real/changed.spv changed.spv "a changed include gave the code of the earlier one"
cmp -s first.spv changed.spv && { echo "the changed include changed nothing"; exit 1; }

"$cached" -fshader-stage=compute --target-env=vulkan1.2 "$PWD/tiny.comp" -o - >stdout.spv
glslc -fshader-stage=compute --target-env=vulkan1.2 "$PWD/tiny.comp" -o - >real/stdout.spv
same real/stdout.spv stdout.spv "a compile to stdout differs from glslc's"
echo "glslc cache ok"
