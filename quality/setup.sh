#!/usr/bin/env bash
# The quality suite's Python: a venv at build/quality/venv on Debian's python3, which sees apt's
# torch 1.13 and torchaudio (--system-site-packages), with the pins of quality/requirements.txt.
# Idempotent: a venv made from the same requirements is left as it is.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(dirname "$HERE")"
VENV="$ROOT/build/quality/venv"
REQUIREMENTS="$HERE/requirements.txt"
# The pyenv python3 first on PATH has no torch; only Debian's has.
PYTHON=/usr/bin/python3

fail() { echo "quality/setup: $*" >&2; exit 1; }

[ -x "$PYTHON" ] || fail "$PYTHON is missing: run scripts/setup.sh"
"$PYTHON" -c 'import ensurepip' 2>/dev/null || fail "python3-venv is missing: run scripts/setup.sh"
"$PYTHON" -c 'import torch, torchaudio' 2>/dev/null \
  || fail "Debian's python3-torch and python3-torchaudio are missing: run scripts/setup.sh"

stamp="$("$PYTHON" --version 2>&1) $(sha256sum "$REQUIREMENTS" | cut -d' ' -f1)"
if [ -x "$VENV/bin/python" ] && [ "$(cat "$VENV/.installed" 2>/dev/null)" = "$stamp" ] \
   && "$VENV/bin/python" -c 'import torch, transformers' 2>/dev/null; then
  exit 0
fi

# New pins go into the venv as it is, which the suite may be using; only a venv whose python no
# longer runs (Debian's python3 moved on) or that does not see apt's packages is made anew.
if ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.base_prefix != "/usr")' 2>/dev/null \
   || ! grep -qx 'include-system-site-packages = true' "$VENV/pyvenv.cfg"; then
  rm -rf "$VENV"
  mkdir -p "$(dirname "$VENV")"
  "$PYTHON" -m venv --system-site-packages "$VENV"
fi
echo "quality/setup: installing $REQUIREMENTS into $VENV"
"$VENV/bin/python" -m pip install --disable-pip-version-check --no-input -q -r "$REQUIREMENTS" \
  || fail "pip could not install $REQUIREMENTS"
# pip may pull a numpy or torch of its own over apt's; the converters need apt's torch on numpy 1.x.
"$VENV/bin/python" - <<'PY' || fail "the venv's packages do not work together (see above)"
import numpy, torch, torchaudio, transformers, safetensors.torch, huggingface_hub
assert torch.__file__.startswith("/usr/lib/python3/"), f"torch from {torch.__file__}, not Debian's"
assert numpy.__version__.startswith("1."), f"numpy {numpy.__version__}: torch 1.13 needs numpy 1.x"
torch.from_numpy(numpy.zeros(2, dtype=numpy.float32))
PY
echo "$stamp" > "$VENV/.installed"
echo "quality/setup: venv ready at $VENV"
