"""Step 1 of the quality suite: the models, in the form Brevora runs them.

Each Whisper size comes from the hub by name (openai/whisper-*), goes through whisper.cpp's own
converter (models/convert-h5-to-ggml.py) to f16 ggml and through whisper-quantize to q5_0, the
product's quantisation: build/quality/models/ggml-{size}-q5_0.bin. A model already there is kept.

    models.py [--only tiny,base] [--out DIR]

Run it with the venv's python (quality/setup.sh makes it). The converter needs, of the openai/whisper
repository, only whisper/assets/mel_filters.npz; that and the text normalisers the scores use come
out of openai-whisper's source release on PyPI.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("BREVORA_QUALITY_BUILD", ROOT / "build" / "release"))
WHISPER_CPP = Path(os.environ.get("BREVORA_WHISPER_CPP", ROOT / "third_party" / "whisper.cpp"))
WORK = Path(os.environ.get("BREVORA_QUALITY_WORK", ROOT / "build" / "quality"))
MODELS = WORK / "models"

WHISPER_REPOS = {
    "tiny": "openai/whisper-tiny",
    "base": "openai/whisper-base",
    "small": "openai/whisper-small",
    "large-v3-turbo": "openai/whisper-large-v3-turbo",
}
QUANTISATION = "q5_0"
# The converter reads these; the hub's repos also hold tokenizer.json and the like, not needed.
HUB_FILES = ["config.json", "generation_config.json", "vocab.json", "added_tokens.json", "model.safetensors"]
# 20231106 was the first release with the 128-bin filters large-v3 and its turbo use.
OPENAI_WHISPER = "20250625"


class ModelError(Exception):
    pass


def whisper_model_path(size: str, out_dir: Path = MODELS) -> Path:
    return Path(out_dir) / f"ggml-{size}-{QUANTISATION}.bin"


def _log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def openai_whisper_source(work: Path = WORK) -> Path:
    """A folder laid out as an openai/whisper checkout, holding what the suite uses of it:
    whisper/assets/mel_filters.npz and whisper/normalizers/."""
    target = Path(work) / f"openai-whisper-{OPENAI_WHISPER}"
    if (target / "whisper" / "assets" / "mel_filters.npz").is_file():
        return target
    target.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=target.parent, prefix=".openai-whisper-") as tmp:
        tmp = Path(tmp)
        done = subprocess.run(
            [sys.executable, "-m", "pip", "download", "--disable-pip-version-check", "-q", "--no-deps",
             "--no-binary", ":all:", f"openai-whisper=={OPENAI_WHISPER}", "-d", str(tmp / "sdist")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        archives = list((tmp / "sdist").glob("*.tar.gz"))
        if done.returncode != 0 or len(archives) != 1:
            raise ModelError(f"pip could not fetch openai-whisper=={OPENAI_WHISPER}'s source: {done.stdout[-2000:]}")
        tree = tmp / "tree"
        with tarfile.open(archives[0]) as archive:
            for member in archive.getmembers():
                # The archive's top folder is named after the release; drop it.
                inner = Path(*Path(member.name).parts[1:]) if len(Path(member.name).parts) > 1 else None
                if not member.isfile() or inner is None:
                    continue
                if inner == Path("whisper/assets/mel_filters.npz") or inner.parent == Path("whisper/normalizers"):
                    (tree / inner).parent.mkdir(parents=True, exist_ok=True)
                    with archive.extractfile(member) as src, open(tree / inner, "wb") as dst:
                        shutil.copyfileobj(src, dst)
        if not (tree / "whisper" / "assets" / "mel_filters.npz").is_file():
            raise ModelError(f"openai-whisper=={OPENAI_WHISPER}'s source has no whisper/assets/mel_filters.npz")
        tree.rename(target)
    return target


def _hub_status(exc: Exception) -> int | None:
    response = getattr(exc, "response", None)
    return getattr(response, "status_code", None)


def download_whisper(repo: str) -> Path | None:
    """The repo's files in the hub's cache, or None when the hub answers that it has no such model."""
    from huggingface_hub import snapshot_download
    from huggingface_hub.utils import HfHubHTTPError

    try:
        path = Path(snapshot_download(repo, allow_patterns=HUB_FILES))
    except HfHubHTTPError as exc:
        status = _hub_status(exc)
        if status in (401, 403, 404):
            _log(f"{repo}: {status}")
            return None
        raise ModelError(f"{repo}: the hub answered {status or exc}") from exc
    except OSError as exc:  # no connection, and nothing cached
        raise ModelError(f"{repo}: {exc}") from exc
    missing = [name for name in HUB_FILES if not (path / name).is_file()]
    if missing:
        raise ModelError(f"{repo}: the hub's copy lacks {', '.join(missing)}")
    _log(f"{repo}: ok ({path.name})")
    return path


def _check_layout(repo: str, model_dir: Path, mel_filters: Path) -> None:
    """whisper.cpp rebuilds the special tokens from the vocabulary's size and reads n_text_ctx from
    max_length, so a model whose files disagree with that would load and then decode nonsense."""
    import numpy as np

    config = json.loads((model_dir / "config.json").read_text())
    vocab = json.loads((model_dir / "vocab.json").read_text(encoding="utf-8"))
    added = json.loads((model_dir / "added_tokens.json").read_text(encoding="utf-8"))
    problems = []

    n_vocab = config["vocab_size"]
    if sorted(vocab.values()) != list(range(len(vocab))):
        problems.append("vocab.json's ids are not 0..n-1")
    # whisper.cpp's own arithmetic: 99 languages at 51865 tokens, one more for each token past it.
    multilingual = n_vocab >= 51865
    shift = 1 if multilingual else 0
    dt = (n_vocab - 51765 - shift) - 98 if multilingual else 0
    expected = {"<|startoftranscript|>": 50257 + shift, "<|translate|>": 50357 + dt,
                "<|transcribe|>": 50358 + dt, "<|notimestamps|>": 50362 + dt, "<|0.00|>": 50363 + dt}
    for token, want in expected.items():
        got = added.get(token, vocab.get(token))
        if got is not None and got != want:
            problems.append(f"{token} is {got}, whisper.cpp takes {want}")

    max_length = config.get("max_length") or config["max_target_positions"]
    if max_length != config["max_target_positions"]:
        problems.append(f"max_length {max_length} is not max_target_positions {config['max_target_positions']}")
    with np.load(mel_filters) as filters:
        if f"mel_{config['num_mel_bins']}" not in filters:
            problems.append(f"mel_filters.npz has no {config['num_mel_bins']}-bin filters")
    if problems:
        raise ModelError(f"{repo} does not fit whisper.cpp's layout: {'; '.join(problems)}")


def _run(command: list[str], log: Path, what: str) -> None:
    with open(log, "w") as out:
        done = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        tail = log.read_text(errors="replace")[-3000:]
        raise ModelError(f"{what} failed ({done.returncode}), log {log}:\n{tail}")


def ensure_whisper_model(size: str, out_dir: Path = MODELS) -> Path | None:
    """ggml-{size}-q5_0.bin in out_dir, made once; None when the hub does not serve that size."""
    if size not in WHISPER_REPOS:
        raise ModelError(f"no Whisper size {size!r}: one of {', '.join(WHISPER_REPOS)}")
    out_dir = Path(out_dir)
    target = whisper_model_path(size, out_dir)
    if target.is_file():
        return target
    quantize = BUILD / "bin" / "whisper-quantize"
    converter = WHISPER_CPP / "models" / "convert-h5-to-ggml.py"
    for needed, how in ((quantize, "build whisper_tools"), (converter, "run scripts/setup.sh")):
        if not needed.is_file():
            raise ModelError(f"{needed} is missing: {how}")

    repo = WHISPER_REPOS[size]
    started = time.monotonic()
    model_dir = download_whisper(repo)
    if model_dir is None:
        return None
    whisper_src = openai_whisper_source()
    downloaded = time.monotonic()
    _check_layout(repo, model_dir, whisper_src / "whisper" / "assets" / "mel_filters.npz")

    out_dir.mkdir(parents=True, exist_ok=True)
    f16 = out_dir / f"ggml-{size}-f16.bin"
    with tempfile.TemporaryDirectory(dir=out_dir, prefix=f".{size}-") as tmp:
        tmp = Path(tmp)
        if not f16.is_file():
            _run([sys.executable, str(converter), str(model_dir), str(whisper_src), str(tmp)],
                 tmp / "convert.log", f"converting {repo}")
            (tmp / "ggml-model.bin").replace(f16)
        converted = time.monotonic()
        partial = tmp / target.name
        _run([str(quantize), str(f16), str(partial), QUANTISATION], tmp / "quantize.log",
             f"whisper-quantize {f16.name}")
        partial.replace(target)
    _log(f"{target.name}: {target.stat().st_size / 2**20:.0f} MiB (f16 {f16.stat().st_size / 2**20:.0f} MiB); "
         f"download {downloaded - started:.0f} s, convert {converted - downloaded:.0f} s, "
         f"quantise {time.monotonic() - converted:.0f} s")
    return target


def ensure_parakeet_model(out_dir: Path = MODELS) -> Path:
    """Parakeet's conversion has a module of its own; the suite asks here for every model."""
    import parakeet_convert

    return parakeet_convert.ensure_parakeet_model(out_dir)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", default=",".join(WHISPER_REPOS), help="comma-separated sizes")
    parser.add_argument("--out", type=Path, default=MODELS, help="folder of the ggml files")
    args = parser.parse_args(argv)
    sizes = [s for s in args.only.split(",") if s]
    unknown = [s for s in sizes if s not in WHISPER_REPOS]
    if unknown:
        parser.error(f"unknown size {', '.join(unknown)}: one of {', '.join(WHISPER_REPOS)}")
    failed = 0
    for size in sizes:
        try:
            path = ensure_whisper_model(size, args.out)
        except ModelError as exc:
            _log(f"models: {exc}")
            failed += 1
            continue
        if path is None:
            failed += 1
        else:
            print(path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
