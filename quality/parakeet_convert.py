"""Brevora's Parakeet model, ggml-parakeet-tdt-0.6b-v3-q8_0.bin, built from NVIDIA's checkpoint.

The hub serves nvidia/parakeet-tdt-0.6b-v3 only in transformers format, while whisper.cpp's
converter (models/convert-parakeet-to-ggml.py) reads a .nemo archive. The transformers port only
renamed NeMo's parameters, so this lays out what an unpacked .nemo holds and lets that converter
do the real work (LSTM gate order, bias folding, tensor layout); parakeet-quantize then makes q8_0.

  transformers name                          NeMo name (what whisper.cpp loads)
  encoder.subsampling.layers.{0,2,3,5,6}.*   encoder.pre_encode.conv.{0,2,3,5,6}.*
  encoder.subsampling.linear.*               encoder.pre_encode.out.*
  encoder.layers.N.conv.norm.*               encoder.layers.N.conv.batch_norm.*
  ....self_attn.{q,k,v,o}_proj.weight        ....self_attn.linear_{q,k,v,out}.weight
  ....self_attn.relative_k_proj.weight       ....self_attn.linear_pos.weight
  ....self_attn.bias_{u,v}                   ....self_attn.pos_bias_{u,v}
  decoder.embedding.weight                   decoder.prediction.embed.weight
  decoder.lstm.*                             decoder.prediction.dec_rnn.lstm.*
  decoder.decoder_projector.*                joint.pred.*
  encoder_projector.*                        joint.enc.*
  joint.head.*                               joint.joint_net.2.*
  everything else in encoder.layers.N        unchanged
The port dropped NeMo's preprocessor buffers, which the converter copies into the file: the mel
filterbank (librosa's Slaney filters) and the symmetric Hann window, both rebuilt here.
"""
from __future__ import annotations

import importlib.util
import contextlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("BREVORA_QUALITY_BUILD", ROOT / "build" / "release"))
WHISPER_CPP = Path(os.environ.get("BREVORA_WHISPER_CPP", ROOT / "third_party" / "whisper.cpp"))
MODELS = ROOT / "build" / "quality" / "models"

REPO = "nvidia/parakeet-tdt-0.6b-v3"
REVISION = "541d1f99c6b0c3cd0b11a95167540bb8edefd82b"
FILES = ["config.json", "processor_config.json", "tokenizer.json", "model.safetensors"]
MODEL_NAME = "ggml-parakeet-tdt-0.6b-v3-q8_0.bin"

# Substring renames, first match wins; a key matching none is kept as it is.
RENAMES = [
    ("encoder.subsampling.layers.", "encoder.pre_encode.conv."),
    ("encoder.subsampling.linear.", "encoder.pre_encode.out."),
    (".conv.norm.", ".conv.batch_norm."),
    (".self_attn.q_proj.", ".self_attn.linear_q."),
    (".self_attn.k_proj.", ".self_attn.linear_k."),
    (".self_attn.v_proj.", ".self_attn.linear_v."),
    (".self_attn.o_proj.", ".self_attn.linear_out."),
    (".self_attn.relative_k_proj.", ".self_attn.linear_pos."),
    (".self_attn.bias_u", ".self_attn.pos_bias_u"),
    (".self_attn.bias_v", ".self_attn.pos_bias_v"),
    ("decoder.embedding.", "decoder.prediction.embed."),
    ("decoder.lstm.", "decoder.prediction.dec_rnn.lstm."),
    ("decoder.decoder_projector.", "joint.pred."),
    ("encoder_projector.", "joint.enc."),
    ("joint.head.", "joint.joint_net.2."),
]

# whisper.cpp's graph hard-codes these; a checkpoint that differs would load and then mistranscribe.
EXPECTED_ENCODER = {
    "attention_bias": False, "convolution_bias": False, "scale_input": False, "hidden_act": "silu",
    "subsampling_conv_kernel_size": 3, "subsampling_conv_stride": 2,
}


class ConversionError(RuntimeError):
    pass


def nemo_name(name: str) -> str:
    for old, new in RENAMES:
        if old in name:
            return name.replace(old, new)
    return name


def slaney_mel_filters(sr: int, n_fft: int, n_mels: int) -> np.ndarray:
    """librosa.filters.mel(sr, n_fft, n_mels, fmin=0, fmax=sr/2, norm="slaney"), as NeMo uses."""
    f_sp, min_log_hz, logstep = 200.0 / 3, 1000.0, np.log(6.4) / 27.0
    min_log_mel = min_log_hz / f_sp

    def hz_to_mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + np.log(f / min_log_hz) / logstep

    mels = np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2)
    mel_f = np.where(mels < min_log_mel, f_sp * mels, min_log_hz * np.exp(logstep * (mels - min_log_mel)))
    fdiff = np.diff(mel_f)
    ramps = np.subtract.outer(mel_f, np.fft.rfftfreq(n_fft, 1.0 / sr))
    weights = np.zeros((n_mels, n_fft // 2 + 1), dtype=np.float32)
    for i in range(n_mels):
        weights[i] = np.maximum(0, np.minimum(-ramps[i] / fdiff[i], ramps[i + 2] / fdiff[i + 1]))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return weights


def _load_converter():
    path = WHISPER_CPP / "models" / "convert-parakeet-to-ggml.py"
    if not path.is_file():
        raise ConversionError(f"whisper.cpp's Parakeet converter is missing: {path}")
    spec = importlib.util.spec_from_file_location("convert_parakeet_to_ggml", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _download() -> Path:
    from huggingface_hub import snapshot_download

    return Path(snapshot_download(REPO, revision=REVISION, allow_patterns=FILES))


def _write_nemo_folder(src: Path, dst: Path) -> None:
    """Writes model_weights.ckpt, model_config.yaml and the tokenizer files as a .nemo unpacks."""
    import torch
    import yaml
    from safetensors.torch import load_file

    config = json.loads((src / "config.json").read_text())
    enc = config["encoder_config"]
    features = json.loads((src / "processor_config.json").read_text())["feature_extractor"]
    wrong = {k: enc.get(k) for k, v in EXPECTED_ENCODER.items() if enc.get(k) != v}
    if config["hidden_act"] != "relu":
        wrong["joint hidden_act"] = config["hidden_act"]
    if enc["intermediate_size"] != 4 * enc["hidden_size"]:
        wrong["intermediate_size"] = enc["intermediate_size"]
    if wrong:
        raise ConversionError(f"{REPO} differs from the architecture whisper.cpp runs: {wrong}")

    # NeMo's decoder vocab_size leaves the blank out; the transformers one counts it.
    n_vocab = config["blank_token_id"]
    pieces = json.loads((src / "tokenizer.json").read_text(encoding="utf-8"))["model"]["vocab"]
    if sorted(pieces.values()) != list(range(n_vocab)):
        raise ConversionError(f"tokenizer.json does not hold token ids 0..{n_vocab - 1}")
    with open(dst / "tokenizer.vocab", "w", encoding="utf-8") as f:
        for piece, _ in sorted(pieces.items(), key=lambda item: item[1]):
            f.write(f"{piece}\t0\n")
    # The converter only checks that the sentencepiece model is there; the ids come from the vocab.
    (dst / "parakeet_tokenizer.model").write_bytes(b"")

    nemo_config = {
        "sample_rate": features["sampling_rate"],
        "preprocessor": {"features": features["feature_size"], "n_fft": features["n_fft"]},
        "encoder": {
            "d_model": enc["hidden_size"], "n_heads": enc["num_attention_heads"],
            "n_layers": enc["num_hidden_layers"], "subsampling_factor": enc["subsampling_factor"],
            "subsampling_conv_channels": enc["subsampling_conv_channels"],
            "conv_kernel_size": enc["conv_kernel_size"],
        },
        "decoder": {
            "vocab_size": n_vocab,
            "prednet": {"pred_hidden": config["decoder_hidden_size"],
                        "pred_rnn_layers": config["num_decoder_layers"]},
        },
        "model_defaults": {"tdt_durations": config["durations"],
                           "num_tdt_durations": len(config["durations"])},
        "decoding": {"greedy": {"max_symbols": config["max_symbols_per_step"]}},
    }
    (dst / "model_config.yaml").write_text(yaml.safe_dump(nemo_config))

    state = {nemo_name(k): v for k, v in load_file(src / "model.safetensors").items()}
    fb = slaney_mel_filters(features["sampling_rate"], features["n_fft"], features["feature_size"])
    state["preprocessor.featurizer.fb"] = torch.from_numpy(fb)[None]
    state["preprocessor.featurizer.window"] = torch.hann_window(features["win_length"], periodic=False)
    torch.save({"state_dict": state}, dst / "model_weights.ckpt")


def ensure_parakeet_model(out_dir: Path = MODELS) -> Path:
    out_dir = Path(out_dir)
    target = out_dir / MODEL_NAME
    if target.is_file():
        return target
    quantize = BUILD / "bin" / "parakeet-quantize"
    if not quantize.is_file():
        raise ConversionError(f"parakeet-quantize is not built: {quantize}")
    converter = _load_converter()
    out_dir.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    src = _download()
    with tempfile.TemporaryDirectory(dir=out_dir, prefix=".parakeet-") as tmp:
        nemo, extracted = Path(tmp) / "nemo", Path(tmp) / "f32"
        nemo.mkdir()
        _write_nemo_folder(src, nemo)
        # The converter unpacks its .nemo into a folder of its own; hand it ours instead.
        converter.extract_nemo_archive = lambda _, into: [
            os.symlink(p, Path(into) / p.name) for p in nemo.iterdir()]
        with contextlib.redirect_stdout(sys.stderr):
            converter.convert_parakeet_to_ggml(nemo, extracted, use_f16=False, out_name="model-f32.bin")
        partial = Path(tmp) / MODEL_NAME
        done = subprocess.run([str(quantize), str(extracted / "model-f32.bin"), str(partial), "q8_0"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0 or not partial.is_file():
            raise ConversionError(f"parakeet-quantize failed ({done.returncode}): {done.stderr[-2000:]}")
        partial.replace(target)
    print(f"{target}: {target.stat().st_size / 2**20:.0f} MiB in {time.monotonic() - started:.0f} s",
          file=sys.stderr)
    return target


def main(argv: list[str]) -> int:
    try:
        print(ensure_parakeet_model(Path(argv[1]) if len(argv) > 1 else MODELS))
    except (ConversionError, OSError, ImportError, KeyError) as exc:
        print(f"parakeet_convert: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
