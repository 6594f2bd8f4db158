#!/usr/bin/env python3
"""Meeting scenes for the quality suite, with the truth beside the audio.

Each scene is a folder with me.wav (the microphone) and others.wav (the
remote side), both 16 kHz mono 16-bit PCM of the same length, and
manifest.json: who said what, when, down to the word where the voice gives
alignments, plus where each channel has no speech and what noise or echo was
mixed in.

English voices are piper voices from the Hugging Face cache; German uses the
system espeak-ng, since no German piper voice is served. Piper's VITS noise
comes from onnxruntime's generator, which is seeded once per session: every
scene makes its own sessions after seeding, so a scene comes out the same
however many others are built before it.

    scenes.py [--only a,b] [--out DIR] [--force]
"""

from __future__ import annotations

import argparse
import bisect
import ctypes
import difflib
import hashlib
import json
import math
import os
import sys
import time
import wave
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np

SR = 16000
SPEECH_DBFS = -20.0
# Headroom left by a turn's gain; a mixed channel must still stay under CLIP_LIMIT.
TURN_PEAK = 0.89
CLIP_LIMIT = 0.97
PIPER_REPO = "rhasspy/piper-voices"
ORT_THREADS = 4  # fixed: the thread count changes piper's float results
DEFAULT_OUT = Path(__file__).resolve().parent.parent / "build" / "quality" / "scenes"


class SceneError(RuntimeError):
    pass


# ---------------------------------------------------------------------------
# Scene descriptions


@dataclass(frozen=True)
class Voice:
    engine: str  # "piper" | "espeak"
    name: str  # piper: repo path without extension; espeak: voice+variant
    length_scale: float = 1.0
    noise_scale: float = 0.667
    noise_w: float = 0.8
    rate: int = 165  # espeak words per minute
    pitch: int = 50  # espeak 0..100

    @property
    def label(self) -> str:
        if self.engine == "piper":
            return self.name.rsplit("/", 1)[-1]
        return f"espeak-ng {self.name}"


@dataclass(frozen=True)
class Turn:
    speaker: str  # "me" or "others-A", "others-B", ...
    text: str
    # Start relative to the latest end so far (seconds); None draws a natural pause.
    gap: Optional[float] = None
    # Start relative to the previous turn's start instead, for talking over it.
    with_prev: Optional[float] = None
    sentence_gap: float = 0.25
    max_pause: Optional[float] = None  # checked on the turn's audio

    @property
    def channel(self) -> str:
        return "me" if self.speaker == "me" else "others"


@dataclass(frozen=True)
class Noise:
    channel: str
    kind: str  # "pink" | "brown" | "keyboard"
    start: float
    end: float
    level_dbfs: float  # RMS for pink/brown, click peak for keyboard


@dataclass(frozen=True)
class Echo:
    delay_ms: float
    gain_db: float
    band_hz: tuple[float, float] = (250.0, 3800.0)
    # A second, weaker path: the desk or wall behind the laptop.
    reflection_ms: float = 23.0
    reflection_db: float = -9.0


@dataclass(frozen=True)
class Scene:
    name: str
    language: str
    seed: int
    voices: dict
    turns: tuple
    lead: float = 0.8
    tail: float = 1.2
    noise: tuple = ()
    echo: Optional[Echo] = None


LJSPEECH = Voice("piper", "en/en_US/ljspeech/medium/en_US-ljspeech-medium", noise_w=0.333)
JOHN = Voice("piper", "en/en_US/john/medium/en_US-john-medium")
CORI = Voice("piper", "en/en_GB/cori/high/en_GB-cori-high")
DE_ME = Voice("espeak", "de+m3", rate=160, pitch=45)
# f1: the other female variants add breath noise or an echo of their own.
DE_OTHERS = Voice("espeak", "de+f1", rate=155, pitch=60)

_DEFINITIONS: list[Scene] = [
    Scene(
        name="short",
        language="en",
        seed=11,
        voices={"me": LJSPEECH, "others-A": JOHN},
        lead=1.0,
        tail=1.5,
        turns=(
            Turn("others-A", "Hi, can you hear me okay? I wanted to go over the numbers before Tuesday."),
            Turn("me", "Yes, I can hear you fine. The new report shows twelve more customers than last month.", gap=0.8),
            Turn("others-A", "Great news. Let's meet again on Friday at ten.", gap=3.5),
            Turn("me", "Sounds good. I will send the invitation this afternoon.", gap=0.7),
        ),
    ),
    Scene(
        name="dialogue",
        language="en",
        seed=23,
        voices={"me": LJSPEECH, "others-A": JOHN},
        turns=(
            Turn("others-A", "Good morning everyone. Thanks for joining on short notice. Before we start, is everybody able to see the shared screen?"),
            Turn("me", "Yes, I can see it."),
            Turn("others-A", "Okay. So the first item is the budget for the third quarter. We spent 42,000 euros on hosting, which is about twelve percent over the plan. Most of that came from the new region in Frankfurt that we opened in July. I think we can bring it down by moving the backups to cheaper storage."),
            Turn("me", "I talked to Priya about that yesterday. She says the backups are only a small part of the bill. The bigger cost is the database cluster, which still runs on the large machines from last year."),
            Turn("others-A", "Interesting. Do you have the exact numbers?"),
            Turn("me", "Not with me right now. I can send them by Thursday, together with a short summary."),
            Turn("others-A", "That would be great. Let's move on to hiring. We have three open positions, two engineers and one designer. Jonathan has already done the first interviews, and he was happy with two of the candidates."),
            Turn("me", "What about the designer role? We posted it six weeks ago and I have not seen a single application."),
            Turn("others-A", "Right, that one is harder. Maria suggested we ask the agency in Amsterdam again."),
            Turn("me", "Fine with me. Let's put that on the list for next week, and then we can wrap up."),
            Turn("others-A", "Perfect. Thank you all, and see you on Monday at nine thirty."),
        ),
    ),
    Scene(
        name="long_turns",
        language="en",
        seed=37,
        voices={"me": LJSPEECH, "others-A": CORI},
        turns=(
            Turn("others-A", "Could you walk us through the migration plan from the beginning?"),
            # No commas: piper pauses at them, and this turn must run on.
            Turn(
                "me",
                "Sure. The plan has four stages and the first one starts next Monday. "
                "In the first stage we copy all customer records from the old servers into the new cluster "
                "and we run both systems side by side for two weeks. "
                "During that time every write goes to both databases and a small job compares the results every night. "
                "If the numbers match for ten nights in a row we move on to the second stage. "
                "Then we switch the read traffic to the new cluster one region at a time "
                "starting with the smallest one in Dublin. "
                "The third stage is the hardest part because the billing service cannot be down for more than a few minutes. "
                "We will do that on a Sunday morning when the traffic is lowest. "
                "In the last stage we turn off the old servers and delete the copies after thirty days.",
                gap=0.9,
                sentence_gap=0.0,
                max_pause=0.3,
            ),
            Turn("others-A", "Thank you, that was very clear. Let's take questions at the end.", gap=0.9),
            Turn("me", "Of course.", gap=0.6),
        ),
    ),
    Scene(
        name="overlap",
        language="en",
        seed=41,
        voices={"me": LJSPEECH, "others-A": JOHN, "others-B": CORI},
        turns=(
            Turn("others-A", "I think we should release the new version on Wednesday, because the marketing team already booked the announcement for that morning, and the press release is finished."),
            Turn("me", "Sorry to interrupt, but the test results from last night are not ready yet, so Wednesday might be too early.", with_prev=4.5),
            Turn("others-B", "Friday would work for us, and we could move the announcement to the following Monday.", gap=0.6),
            Turn("others-A", "No, Monday is a holiday in Germany, so almost nobody would read it.", with_prev=2.0),
            Turn("me", "Then let's say Thursday afternoon, if the tests pass by noon.", gap=0.8),
            Turn("others-B", "Thursday is fine. I will tell the marketing team right after this call.", gap=0.5),
            Turn("me", "Great, thanks everyone.", with_prev=2.2),
        ),
    ),
    Scene(
        name="silence_noise",
        language="en",
        seed=53,
        voices={"others-A": JOHN, "others-B": CORI},
        tail=2.0,
        turns=(
            Turn("others-A", "Can everybody hear me? I am going to share the slides for the customer review."),
            Turn("others-B", "Yes, we can hear you. Please go ahead.", gap=1.2),
            Turn("others-A", "The first slide shows the survey results. Eighty one percent of the customers said they would recommend the product to a friend, which is five points more than last year.", gap=2.5),
            Turn("others-B", "That is a good result. What did people complain about most?", gap=1.5),
            Turn("others-A", "Mostly about the mobile app. It is slow on older phones, and the login takes too long.", gap=4.0),
            Turn("others-B", "Okay, let's make that the main topic for the next planning meeting.", gap=1.0),
        ),
        # The microphone hears only the room: digital silence around these.
        noise=(
            Noise("me", "pink", 6.0, 16.0, -45.0),
            Noise("me", "pink", 16.0, 28.0, -42.0),
            Noise("me", "keyboard", 17.0, 27.0, -30.0),
            Noise("me", "brown", 28.0, 38.0, -35.0),
        ),
    ),
    Scene(
        name="echo",
        language="en",
        seed=67,
        voices={"me": LJSPEECH, "others-A": JOHN},
        echo=Echo(delay_ms=55.0, gain_db=-15.0),
        turns=(
            Turn("others-A", "Hello, can you hear me well? I am calling from the train, so the connection might drop."),
            Turn("me", "I can hear you, although there is a little bit of delay."),
            Turn("others-A", "Okay. I only have ten minutes. Did the contract from Helsinki arrive?"),
            Turn("me", "It did, on Monday. Legal is reviewing it, and they expect to finish by the end of next week."),
            Turn("others-A", "Good. Please forward it to Daniel when it is ready, he needs to sign it as well."),
            Turn("me", "Will do. Anything else before you go?"),
            Turn("others-A", "No, that's all. Thanks, and have a nice weekend."),
        ),
    ),
    Scene(
        name="german",
        language="de",
        seed=79,
        voices={"me": DE_ME, "others-A": DE_OTHERS},
        turns=(
            Turn("others-A", "Guten Morgen zusammen. Können wir mit dem Projektstand anfangen?"),
            Turn("me", "Ja, gerne. Wir haben in dieser Woche drei neue Funktionen fertig gestellt, und die Tests laufen seit gestern stabil."),
            Turn("others-A", "Sehr gut. Wie sieht es mit dem Budget aus?"),
            Turn("me", "Wir liegen ungefähr zehn Prozent unter dem Plan. Frau Schneider schickt die genauen Zahlen bis Freitag."),
            Turn("others-A", "Prima. Dann sollten wir noch über den Termin in München sprechen. Passt euch der zwölfte Mai?"),
            Turn("me", "Der zwölfte Mai ist schwierig, weil Thomas dann im Urlaub ist. Wie wäre es mit dem neunzehnten?"),
            Turn("others-A", "Das geht auch. Ich buche den Raum und schicke allen eine Einladung."),
            Turn("me", "Danke schön. Dann bis nächste Woche."),
        ),
    ),
]

SCENE_BY_NAME = {s.name: s for s in _DEFINITIONS}
SCENES: list[str] = list(SCENE_BY_NAME)


# ---------------------------------------------------------------------------
# Signal helpers


def dbfs(x: float) -> float:
    return 20.0 * math.log10(max(x, 1e-10))


def frame_rms(x: np.ndarray, sr: int, frame_s: float = 0.01) -> np.ndarray:
    n = max(1, int(sr * frame_s))
    usable = len(x) // n * n
    if usable == 0:
        return np.zeros(0)
    return np.sqrt(np.mean(x[:usable].reshape(-1, n) ** 2, axis=1))


def active_mask(x: np.ndarray, sr: int, below_peak_db: float = 40.0, frame_s: float = 0.01):
    """10 ms frames within below_peak_db of the loudest frame."""
    rms = frame_rms(x, sr, frame_s)
    if len(rms) == 0 or rms.max() <= 0:
        return rms > 0, rms
    return rms > rms.max() * 10 ** (-below_peak_db / 20), rms


def active_rms(x: np.ndarray, sr: int) -> float:
    mask, rms = active_mask(x, sr, 35.0, 0.02)
    if not mask.any():
        return 0.0
    return float(np.sqrt(np.mean(rms[mask] ** 2)))


def lowpass_kernel(cutoff_rel: float, half: int) -> np.ndarray:
    """Kaiser windowed sinc; cutoff relative to Nyquist."""
    n = np.arange(-half, half + 1)
    h = cutoff_rel * np.sinc(cutoff_rel * n) * np.kaiser(2 * half + 1, 5.0)
    return h / h.sum()


def resample(x: np.ndarray, sr_in: int, sr_out: int) -> np.ndarray:
    """Polyphase windowed-sinc resampling with zero delay (the filter is centred)."""
    if sr_in == sr_out:
        return x.astype(np.float64)
    g = math.gcd(sr_in, sr_out)
    up, down = sr_out // g, sr_in // g
    half = 10 * max(up, down)
    h = lowpass_kernel(1.0 / max(up, down), half) * up
    taps = 2 * half // up + 1
    pad = taps + 1
    xp = np.pad(x.astype(np.float64), (pad, pad))
    n_out = -(-len(x) * up // down)
    out = np.empty(n_out)
    offsets = np.arange(taps)
    block = 1 << 15
    for j0 in range(0, n_out, block):
        j = np.arange(j0, min(n_out, j0 + block), dtype=np.int64)
        k_lo = -((half - j * down) // up)  # ceil((j*down - half) / up)
        ks = k_lo[:, None] + offsets[None, :]
        hidx = j[:, None] * down - ks * up + half
        valid = (hidx >= 0) & (hidx <= 2 * half)
        w = np.where(valid, h[np.clip(hidx, 0, 2 * half)], 0.0)
        out[j0 : j0 + len(j)] = np.sum(w * xp[ks + pad], axis=1)
    return out


def bandpass(x: np.ndarray, sr: int, lo_hz: float, hi_hz: float) -> np.ndarray:
    half = 127
    h = lowpass_kernel(2 * hi_hz / sr, half) - lowpass_kernel(2 * lo_hz / sr, half)
    return np.convolve(x, h, mode="same")


def fade(x: np.ndarray, sr: int, seconds: float = 0.05) -> np.ndarray:
    n = min(len(x) // 2, int(sr * seconds))
    if n > 0:
        ramp = 0.5 - 0.5 * np.cos(np.linspace(0, np.pi, n))
        x[:n] *= ramp
        x[-n:] *= ramp[::-1]
    return x


def coloured_noise(rng: np.random.Generator, n: int, exponent: float) -> np.ndarray:
    """Noise with power ~ 1/f**exponent (1 pink, 2 brown), unit RMS."""
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / SR)
    f[0] = f[1] if n > 1 else 1.0
    spec /= np.maximum(f, 20.0) ** (exponent / 2)
    y = np.fft.irfft(spec, n)
    y -= y.mean()
    return y / max(np.sqrt(np.mean(y**2)), 1e-12)


def keyboard(rng: np.random.Generator, n: int, peak_dbfs: float) -> np.ndarray:
    """Bursts of typing: a press and a softer release click per key."""
    out = np.zeros(n)
    t = rng.uniform(0.1, 0.5)
    click_n = int(0.012 * SR)
    env = np.exp(-np.arange(click_n) / (0.0018 * SR))
    peak = 10 ** (peak_dbfs / 20)
    while t < n / SR - 0.2:
        for _ in range(int(rng.integers(4, 14))):
            for delay, gain in ((0.0, 1.0), (rng.uniform(0.06, 0.11), 0.45)):
                start = int((t + delay) * SR)
                if start + click_n >= n:
                    break
                burst = np.diff(rng.standard_normal(click_n + 1)) * env
                burst *= peak * gain * rng.uniform(0.6, 1.0) / np.abs(burst).max()
                out[start : start + click_n] += burst
            t += rng.uniform(0.09, 0.26)
        t += rng.uniform(0.8, 2.5)
    return out


# ---------------------------------------------------------------------------
# Synthesis: each gives the clip at its own rate and word times in seconds


@dataclass
class Clip:
    audio: np.ndarray  # float64
    sr: int
    words: Optional[list]  # [(word, start_s, end_s)] or None
    speech: tuple  # (start_s, end_s) inside the clip


PUNCTUATION = set(",.;:!?¡¿—…\"'«»“”()")


def text_tokens(text: str) -> list[tuple[str, int]]:
    """Whitespace tokens with their character offset."""
    out, pos = [], 0
    for tok in text.split():
        pos = text.index(tok, pos)
        out.append((tok, pos))
        pos += len(tok)
    return out


def bare(token: str) -> str:
    return token.strip("".join(PUNCTUATION) + "-")


def speech_bounds(x: np.ndarray, sr: int) -> tuple[float, float]:
    mask, _ = active_mask(x, sr)
    idx = np.flatnonzero(mask)
    if len(idx) == 0:
        return 0.0, 0.0
    return idx[0] * 0.01, (idx[-1] + 1) * 0.01


def trim_edges(x: np.ndarray, sr: int, keep_lead: float, keep_tail: float) -> tuple[int, int]:
    """Sample range keeping a little of the quiet before and after the speech."""
    s, e = speech_bounds(x, sr)
    return max(0, int((s - keep_lead) * sr)), min(len(x), int((e + keep_tail) * sr))


_MODEL_BYTES: dict[str, tuple[bytes, dict]] = {}


def _piper_model(name: str) -> tuple[bytes, dict]:
    if name not in _MODEL_BYTES:
        try:
            import onnx
            from huggingface_hub import hf_hub_download
            from piper.patch_voice_with_alignment import add_alignment_output
        except ImportError as e:
            raise SceneError(f"missing Python package ({e.name}); run quality/setup.sh") from e
        try:
            model_path = hf_hub_download(PIPER_REPO, name + ".onnx")
            config_path = hf_hub_download(PIPER_REPO, name + ".onnx.json")
        except Exception as e:  # network or missing voice: say which one
            raise SceneError(f"cannot download piper voice {name}: {e}") from e
        model = onnx.load(model_path)
        # Expose the per-phoneme durations (the Ceil of the duration predictor).
        add_alignment_output(model)
        with open(config_path, encoding="utf-8") as f:
            _MODEL_BYTES[name] = (model.SerializeToString(), json.load(f))
    return _MODEL_BYTES[name]


class PiperSynth:
    def __init__(self, voice: Voice, seed: int):
        import onnxruntime as ort
        from piper import PiperVoice, SynthesisConfig
        from piper.config import PiperConfig

        model, config = _piper_model(voice.name)
        options = ort.SessionOptions()
        options.intra_op_num_threads = ORT_THREADS
        options.inter_op_num_threads = 1
        # RandomNormalLike takes its seed when the session is made.
        ort.set_seed(seed)
        session = ort.InferenceSession(model, sess_options=options, providers=["CPUExecutionProvider"])
        self.voice = PiperVoice(config=PiperConfig.from_dict(config), session=session)
        # volume < 1 keeps piper's clip to [-1, 1] away; the turn gain sets the level.
        self.syn = SynthesisConfig(
            length_scale=voice.length_scale,
            noise_scale=voice.noise_scale,
            noise_w_scale=voice.noise_w,
            normalize_audio=False,
            volume=0.25,
        )
        self.sr = self.voice.config.sample_rate
        self.symbols = {ids[0]: sym for sym, ids in self.voice.config.phoneme_id_map.items() if len(ids) == 1}

    def synth(self, turn: Turn) -> Clip:
        pieces, phones = [], []
        gap = np.zeros(int(turn.sentence_gap * self.sr))
        pos = 0
        for chunk in self.voice.synthesize(turn.text, self.syn, include_alignments=True):
            audio = chunk.audio_float_array.astype(np.float64)
            s0, s1 = trim_edges(audio, self.sr, 0.05, 0.10)
            if pieces and len(gap):
                pieces.append(gap)
                pos += len(gap)
            pieces.append(audio[s0:s1])
            if chunk.phoneme_id_samples is None or len(chunk.phoneme_id_samples) != len(chunk.phoneme_ids):
                phones = None
            elif phones is not None:
                next_word = phones[-1][3] + 1 if phones else 0
                symbols = [self.symbols.get(i, "?") for i in chunk.phoneme_ids]
                phones.extend(_timed_phones(symbols, chunk.phoneme_id_samples, pos - s0, pos, pos + s1 - s0, next_word))
            pos += s1 - s0
        if not pieces:
            raise SceneError(f"piper made no audio for: {turn.text!r}")
        audio = np.concatenate(pieces)
        words = self._map_words(turn.text, phones) if phones else None
        if words:
            speech = (words[0][1], words[-1][2])
        else:
            speech = speech_bounds(audio, self.sr)
        return Clip(audio, self.sr, words, speech)

    def _map_words(self, text: str, phones: list) -> Optional[list]:
        """Text words onto the timed phonemes.

        espeak reads some tokens as several words ("42,000" is three) and runs
        some together ("for the" is one word "fəðə"), so tokens, each
        phonemised alone, are aligned with the spoken words allowing both; a
        spoken word shared by tokens is split by the tokens' phoneme counts.
        """
        tokens = [(bare(t), _plain(" ".join("".join(s) for s in self.voice.phonemize(t)))) for t, _ in text_tokens(text)]
        tokens = [(w, ph) for w, ph in tokens if w and ph]
        spoken: list[list] = []
        for ph in phones:
            if not spoken or spoken[-1][0][3] != ph[3]:
                spoken.append([])
            spoken[-1].append(ph)
        groups = _align_groups([ph for _, ph in tokens], ["".join(p[0] for p in w) for w in spoken])
        if groups is None:
            return None
        words = []
        for (t0, t1), (s0, s1) in groups:
            ps = [p for w in spoken[s0:s1] for p in w]
            if t1 - t0 == 1:
                words.append((tokens[t0][0], ps[0][1] / self.sr, ps[-1][2] / self.sr))
                continue
            if len(ps) < t1 - t0:
                return None
            sizes = np.cumsum([len(tokens[k][1]) for k in range(t0, t1)])
            cuts = [0] + [min(len(ps) - (t1 - t0 - i - 1), max(i + 1, int(round(len(ps) * c / sizes[-1]))))
                          for i, c in enumerate(sizes[:-1])] + [len(ps)]
            for k, (c0, c1) in enumerate(zip(cuts, cuts[1:])):
                if c1 <= c0:
                    return None
                words.append((tokens[t0 + k][0], ps[c0][1] / self.sr, ps[c1 - 1][2] / self.sr))
        if any(b[1] < a[2] or a[2] <= a[1] for a, b in zip(words, words[1:] + [(None, math.inf, 0)])):
            return None
        return words


_VOWELS = set("aeiouyæøœɐɑɒɔəɘɚɛɜɝɞɤɨɪɯɵɶʉʊʌʏː")


def _sound_key(phonemes: str) -> str:
    """Phonemes with every vowel run as one V: a word alone is often said with another vowel
    ("a" is "eɪ" alone, "ɐ" in a sentence)."""
    out = []
    for c in phonemes:
        if c in _VOWELS:
            if not out or out[-1] != "V":
                out.append("V")
        elif c != "ʲ":
            out.append(c)
    return "".join(out)


def _align_groups(tokens: list[str], spoken: list[str]) -> Optional[list]:
    """Groups ((t0, t1), (s0, s1)) pairing tokens with spoken words, in order, least dissimilar."""
    moves = [(1, 1), (1, 2), (1, 3), (1, 4), (2, 1), (3, 1)]
    keys_t, keys_s = [_sound_key(t) for t in tokens], [_sound_key(w) for w in spoken]
    n, m = len(tokens), len(spoken)
    inf = math.inf
    cost = [[inf] * (m + 1) for _ in range(n + 1)]
    back = [[None] * (m + 1) for _ in range(n + 1)]
    cost[0][0] = 0.0
    band = 12 + abs(n - m)
    for i in range(n + 1):
        for j in range(max(0, i - band), min(m, i + band) + 1):
            c = cost[i][j]
            if c == inf:
                continue
            for a, b in moves:
                if i + a > n or j + b > m:
                    continue
                s1, s2 = "".join(keys_t[i : i + a]), "".join(keys_s[j : j + b])
                ratio = difflib.SequenceMatcher(None, s1, s2, autojunk=False).ratio()
                step = (1.0 - ratio) * (len(s1) + len(s2)) + (0.0 if (a, b) == (1, 1) else 1.0)
                if c + step < cost[i + a][j + b]:
                    cost[i + a][j + b] = c + step
                    back[i + a][j + b] = (a, b)
    if cost[n][m] == inf:
        return None
    groups, i, j = [], n, m
    while i or j:
        a, b = back[i][j]
        groups.append(((i - a, i), (j - b, j)))
        i, j = i - a, j - b
    return groups[::-1]


_STRESS = set("ˈˌ")


def _plain(phonemes: str) -> str:
    return "".join(c for c in phonemes if c not in PUNCTUATION and c not in _STRESS and not c.isspace())


def _timed_phones(symbols: list, samples, base: int, lo: int, hi: int, first_word: int) -> list:
    """(phoneme, start, end, spoken word index) in samples, for one sentence.

    Piper puts a pad between phoneme ids, and the sound in a pad leans
    towards the next phoneme after a word break: a pad after a space starts
    the next word, any other pad ends the phoneme before it. A stress mark has
    a duration of its own; it goes to the phoneme it marks. Punctuation and
    spaces are pauses, not part of a word.
    """
    out, at, word, pending, prev = [], base, first_word, None, None
    for sym, n in zip(symbols, (int(v) for v in samples)):
        if sym == "_":
            if prev in (" ", "^"):
                pending = at if pending is None else pending
            elif out and prev not in PUNCTUATION and prev != "$":
                ph, s, _, w = out[-1]
                out[-1] = (ph, s, min(max(at + n, lo), hi), w)
            at += n
            continue
        if sym in _STRESS:
            pending = at if pending is None else pending
        elif sym in ("^", "$", " ") or sym in PUNCTUATION:
            if out and out[-1][3] == word and sym == " ":
                word += 1
            pending = None
        else:
            start = at if pending is None else pending
            out.append((sym, min(max(start, lo), hi), min(max(at + n, lo), hi), word))
            pending = None
        prev = sym if sym not in _STRESS else prev
        at += n
    return out


def fit_to_sound(clip: Clip, below_speech_db: float = 30.0) -> Clip:
    """Widen each word over sound that touches it: an onset or a decay the
    durations gave to the pause. A word takes at most half the pause on each side."""
    if not clip.words:
        return clip
    frame = int(0.005 * clip.sr)
    loud = frame_rms(clip.audio, clip.sr, 0.005) > active_rms(clip.audio, clip.sr) * 10 ** (-below_speech_db / 20)
    n = len(loud)
    old = clip.words
    words = []
    for i, (w, s, e) in enumerate(old):
        lo = (old[i - 1][2] + s) / 2 if i else 0.0
        hi = (e + old[i + 1][1]) / 2 if i + 1 < len(old) else len(clip.audio) / clip.sr
        f0 = f = int(s * clip.sr) // frame
        stop = math.ceil(lo * clip.sr / frame)
        while f - 1 >= stop and f - 1 < n and loud[f - 1]:
            f -= 1
        g0 = g = -(-int(e * clip.sr) // frame)
        stop = int(hi * clip.sr) // frame
        while g < stop and g < n and loud[g]:
            g += 1
        start = max(lo, f * frame / clip.sr) if f < f0 else s
        end = min(hi, g * frame / clip.sr) if g > g0 else e
        words.append((w, min(s, start), max(e, end)))
    return Clip(clip.audio, clip.sr, words, (words[0][1], words[-1][2]))


def shorten_pauses(clip: Clip, longest: float) -> Clip:
    """Cut quiet runs inside the speech down to `longest` seconds, moving word times with them."""
    mask, _ = active_mask(clip.audio, clip.sr, 40.0, 0.01)
    idx = np.flatnonzero(mask)
    frame = int(0.01 * clip.sr)
    cuts = []  # (start, end) samples removed
    for a, b in zip(idx, idx[1:]):
        quiet = (b - a - 1) * frame
        if quiet > longest * clip.sr:
            keep = int(longest * clip.sr)
            s = (a + 1) * frame + keep // 2
            cuts.append((s, s + quiet - keep))
    if not cuts:
        return clip
    keep_mask = np.ones(len(clip.audio), dtype=bool)
    for s, e in cuts:
        keep_mask[s:e] = False

    def move(t: float) -> float:
        x = int(round(t * clip.sr))
        removed = sum(min(e, x) - s for s, e in cuts if s < x)
        return (x - removed) / clip.sr

    words = [(w, move(s), move(e)) for w, s, e in clip.words] if clip.words else clip.words
    return Clip(clip.audio[keep_mask], clip.sr, words, (move(clip.speech[0]), move(clip.speech[1])))


class _EspeakEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("unique_identifier", ctypes.c_uint),
        ("text_position", ctypes.c_int),
        ("length", ctypes.c_int),
        ("audio_position", ctypes.c_int),
        ("sample", ctypes.c_int),
        ("user_data", ctypes.c_void_p),
        ("id", ctypes.c_char * 8),
    ]


_ESPEAK_CALLBACK = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int, ctypes.POINTER(_EspeakEvent)
)
_EV_WORD, _EV_END, _EV_MSG_TERMINATED = 1, 5, 6


class EspeakSynth:
    """The system libespeak-ng in-process: its word events give word starts."""

    _lib = None
    _libc = None
    _sr = 0
    _callback = None
    _samples: list = []
    _events: list = []

    def __init__(self, voice: Voice):
        cls = type(self)
        if cls._lib is None:
            try:
                lib = ctypes.CDLL("libespeak-ng.so.1")
            except OSError as e:
                raise SceneError("libespeak-ng.so.1 not found; install espeak-ng (scripts/setup.sh)") from e
            lib.espeak_Initialize.restype = ctypes.c_int
            lib.espeak_SetVoiceByName.argtypes = [ctypes.c_char_p]
            lib.espeak_Synth.argtypes = [
                ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint, ctypes.c_int,
                ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p, ctypes.c_void_p,
            ]
            lib.espeak_Info.restype = ctypes.c_char_p
            sr = lib.espeak_Initialize(2, 0, None, 0)  # AUDIO_OUTPUT_SYNCHRONOUS
            if sr <= 0:
                raise SceneError("espeak-ng failed to initialise")

            def on_audio(wav, n, events):
                if n > 0:
                    cls._samples.append(np.ctypeslib.as_array(wav, (n,)).copy())
                i = 0
                while events[i].type != 0:
                    e = events[i]
                    cls._events.append((e.type, e.text_position, e.sample))
                    i += 1
                return 0

            cls._callback = _ESPEAK_CALLBACK(on_audio)
            lib.espeak_SetSynthCallback(cls._callback)
            cls._lib, cls._sr = lib, sr
            cls._libc = ctypes.CDLL(None)
        self.voice = voice
        self.sr = cls._sr

    @classmethod
    def version(cls) -> str:
        EspeakSynth(DE_ME)
        return cls._lib.espeak_Info(None).decode()

    def synth(self, turn: Turn) -> Clip:
        cls, lib = type(self), type(self)._lib
        if lib.espeak_SetVoiceByName(self.voice.name.encode()) != 0:
            raise SceneError(f"espeak-ng has no voice {self.voice.name}")
        lib.espeak_SetParameter(1, self.voice.rate, 0)  # espeakRATE
        lib.espeak_SetParameter(3, self.voice.pitch, 0)  # espeakPITCH
        cls._samples.clear()
        cls._events.clear()
        # Some variants breathe with libc's rand(): the same start every turn.
        cls._libc.srand(zlib.crc32(turn.text.encode()))
        data = turn.text.encode("utf-8")
        # POS_CHARACTER, espeakCHARS_UTF8
        if lib.espeak_Synth(data, len(data) + 1, 0, 1, 0, 1, None, None) != 0:
            raise SceneError(f"espeak-ng failed on: {turn.text!r}")
        lib.espeak_Synchronize()
        if not cls._samples:
            raise SceneError(f"espeak-ng made no audio for: {turn.text!r}")
        audio = np.concatenate(cls._samples).astype(np.float64) / 32768.0
        words = self._words(turn.text, audio)
        speech = (words[0][1], words[-1][2]) if words else speech_bounds(audio, self.sr)
        return Clip(audio, self.sr, words, speech)

    def _words(self, text: str, audio: np.ndarray) -> Optional[list]:
        tokens = text_tokens(text)
        starts = [p for _, p in tokens]
        first = {}  # token index -> sample of its first word event
        clause_ends = []
        for kind, pos, sample in type(self)._events:
            if kind == _EV_WORD:
                # A number read as several words sends several events inside one token.
                k = bisect.bisect_right(starts, pos - 1) - 1
                if k >= 0 and k not in first:
                    first[k] = sample
            elif kind in (_EV_END, _EV_MSG_TERMINATED):
                clause_ends.append(sample)
        if len(first) != sum(1 for t, _ in tokens if bare(t)):
            return None
        bounds = sorted(set(first.values()) | set(clause_ends) | {len(audio)})
        frame = int(0.005 * self.sr)
        mask, _ = active_mask(audio, self.sr, 40.0, 0.005)
        words = []
        for k in sorted(first):
            start = first[k]
            # Events give starts only: a word ends where it last sounds before what follows.
            limit = min(len(audio), bounds[bisect.bisect_right(bounds, start)])
            f0, f1 = start // frame, max(start // frame + 1, limit // frame)
            active = np.flatnonzero(mask[f0:f1])
            if len(active) == 0:
                s, e = start, limit
            else:
                s, e = (f0 + active[0]) * frame, min(limit, (f0 + active[-1] + 1) * frame)
            words.append((bare(tokens[k][0]), s / self.sr, e / self.sr))
        return words


# ---------------------------------------------------------------------------
# Building


def _sub_seed(scene: Scene, what: str) -> int:
    return (scene.seed * 1_000_003 + zlib.crc32(f"{scene.name}/{what}".encode())) % (2**31)


def _versions() -> dict:
    from importlib import metadata

    out = {}
    for pkg in ("piper-tts", "onnxruntime", "numpy"):
        try:
            out[pkg] = metadata.version(pkg)
        except metadata.PackageNotFoundError:
            out[pkg] = None
    return out


def content_hash(scene: Scene) -> str:
    h = hashlib.sha256()
    h.update(Path(__file__).read_bytes())
    h.update(scene.name.encode())
    h.update(json.dumps(_versions(), sort_keys=True).encode())
    return h.hexdigest()


def _ms(t: float) -> int:
    return int(round(t * 1000))


def _gaps(spans: list[tuple[int, int]], duration_ms: int) -> list[list[int]]:
    out, at = [], 0
    for s, e in sorted(spans):
        if s > at:
            out.append([at, s])
        at = max(at, e)
    if at < duration_ms:
        out.append([at, duration_ms])
    return out


def longest_pause(x: np.ndarray, sr: int) -> float:
    """Longest quiet run between the first and last sound, in seconds."""
    mask, _ = active_mask(x, sr, 40.0, 0.01)
    idx = np.flatnonzero(mask)
    if len(idx) < 2:
        return 0.0
    return float(np.max(np.diff(idx)) - 1) * 0.01


def _render(scene: Scene) -> tuple[dict, dict]:
    synths = {}
    for speaker, voice in scene.voices.items():
        if voice.engine == "piper":
            synths[speaker] = PiperSynth(voice, _sub_seed(scene, speaker))
        else:
            synths[speaker] = EspeakSynth(voice)
    rng = np.random.default_rng(_sub_seed(scene, "pauses"))
    target = 10 ** (SPEECH_DBFS / 20)

    placed = []  # (turn, clip16k, offset samples, speech start/end s, words)
    latest_end, prev_start = 0.0, 0.0
    for i, turn in enumerate(scene.turns):
        if turn.speaker not in synths:
            raise SceneError(f"{scene.name}: no voice for {turn.speaker}")
        clip = fit_to_sound(synths[turn.speaker].synth(turn))
        if clip.words is None:
            print(f"scenes.py: {scene.name}: no word times for turn {i} ({turn.text[:40]!r}...)", file=sys.stderr)
        if turn.max_pause is not None:
            clip = shorten_pauses(clip, turn.max_pause * 0.6)
            pause = longest_pause(clip.audio, clip.sr)
            if pause > turn.max_pause:
                raise SceneError(f"{scene.name}: turn {i} pauses {pause:.2f} s, over {turn.max_pause} s")
        level = active_rms(clip.audio, clip.sr)
        gain = target / max(level, 1e-9)
        gain = min(gain, TURN_PEAK / max(np.abs(clip.audio).max(), 1e-9))
        audio = resample(clip.audio * gain, clip.sr, SR)
        if i == 0:
            start = scene.lead
        elif turn.with_prev is not None:
            start = prev_start + turn.with_prev
        else:
            start = latest_end + (turn.gap if turn.gap is not None else float(rng.uniform(0.3, 2.0)))
        offset = int(round((start - clip.speech[0]) * SR))
        if offset < 0:
            raise SceneError(f"{scene.name}: turn {i} starts before the scene; raise the lead")
        t0 = offset / SR
        speech = (t0 + clip.speech[0], t0 + clip.speech[1])
        words = [(w, t0 + s, t0 + e) for w, s, e in clip.words] if clip.words else None
        placed.append((turn, audio, offset, speech, words))
        latest_end = max(latest_end, speech[1])
        prev_start = speech[0]

    noise_end = max((n.end for n in scene.noise), default=0.0)
    ends = [off + len(a) for _, a, off, _, _ in placed]
    n = max(max(ends), int(math.ceil((latest_end + scene.tail) * SR)), int(math.ceil(noise_end * SR)))
    chans = {"me": np.zeros(n), "others": np.zeros(n)}
    for turn, audio, off, _, _ in placed:
        chans[turn.channel][off : off + len(audio)] += audio

    if scene.echo:
        e = scene.echo
        path = bandpass(chans["others"], SR, *e.band_hz)
        leak = np.zeros(n)
        for delay_ms, gain_db in ((e.delay_ms, e.gain_db), (e.delay_ms + e.reflection_ms, e.gain_db + e.reflection_db)):
            d = int(round(delay_ms * SR / 1000))
            leak[d:] += path[: n - d] * 10 ** (gain_db / 20)
        chans["me"] += leak

    for k, spec in enumerate(scene.noise):
        nrng = np.random.default_rng(_sub_seed(scene, f"noise{k}"))
        s, e = int(spec.start * SR), min(n, int(spec.end * SR))
        if spec.kind == "keyboard":
            chans[spec.channel][s:e] += keyboard(nrng, e - s, spec.level_dbfs)
        else:
            col = coloured_noise(nrng, e - s, 1.0 if spec.kind == "pink" else 2.0)
            chans[spec.channel][s:e] += fade(col * 10 ** (spec.level_dbfs / 20), SR)

    for ch, x in chans.items():
        peak = np.abs(x).max()
        if peak > CLIP_LIMIT:
            raise SceneError(f"{scene.name}: {ch} peaks at {dbfs(peak):.1f} dBFS; lower the level")

    duration_ms = _ms(n / SR)
    turns = []
    for turn, _, _, speech, words in placed:
        entry = {
            "channel": turn.channel,
            "voice": scene.voices[turn.speaker].label,
            "speaker": turn.speaker,
            "text": turn.text,
            "start_ms": _ms(speech[0]),
            "end_ms": _ms(speech[1]),
        }
        if words:
            entry["words"] = [{"word": w, "start_ms": _ms(s), "end_ms": _ms(e)} for w, s, e in words]
        turns.append(entry)
    silence = {
        ch: _gaps([(t["start_ms"], t["end_ms"]) for t in turns if t["channel"] == ch], duration_ms)
        for ch in ("me", "others")
    }
    noise = [
        {"channel": s.channel, "kind": s.kind, "start_ms": _ms(s.start), "end_ms": _ms(min(s.end, n / SR)),
         **({"click_peak_dbfs": s.level_dbfs} if s.kind == "keyboard" else {"rms_dbfs": s.level_dbfs})}
        for s in scene.noise
    ]
    echo = "none"
    if scene.echo:
        e = scene.echo
        echo = {
            "from": "others", "into": "me", "delay_ms": e.delay_ms, "gain_db": e.gain_db,
            "band_hz": list(e.band_hz), "reflection": {"delay_ms": e.delay_ms + e.reflection_ms,
                                                       "gain_db": e.gain_db + e.reflection_db},
            "note": "me's truth has only me's words; the leak is not speech of me",
        }
    manifest = {
        "name": scene.name,
        "language": scene.language,
        "duration_ms": duration_ms,
        "sample_rate": SR,
        "channels": {"me": "me.wav", "others": "others.wav"},
        "turns": turns,
        "silence": silence,
        "noise": noise or "none",
        "echo": echo,
        "seed": scene.seed,
        "word_times": ("piper's phoneme durations" if any(v.engine == "piper" for v in scene.voices.values())
                       else "espeak-ng's word events, each end at the word's last sound")
        + ", widened over sound touching a word",
        "generator": {**_versions(), **({"espeak-ng": EspeakSynth.version()} if any(
            v.engine == "espeak" for v in scene.voices.values()) else {})},
    }
    return manifest, chans


def _replace(path: Path, write) -> None:
    """Write beside the file and rename over it, so a reader never sees half a file."""
    tmp = path.with_name(f".{path.name}.{os.getpid()}")
    try:
        write(tmp)
        os.replace(tmp, path)
    finally:
        tmp.unlink(missing_ok=True)


def _write_wav(path: Path, x: np.ndarray) -> None:
    pcm = np.clip(np.round(x * 32767.0), -32768, 32767).astype("<i2")

    def write(tmp: Path) -> None:
        with wave.open(str(tmp), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(SR)
            w.writeframes(pcm.tobytes())

    _replace(path, write)


def _is_current(folder: Path, digest: str) -> bool:
    try:
        manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return False
    return manifest.get("content_hash") == digest and all((folder / f).is_file() for f in ("me.wav", "others.wav"))


def build_scene(name: str, out_dir: Path | str = DEFAULT_OUT, force: bool = False) -> Path:
    """Build one scene under out_dir/<name>/ unless it is already current; returns the folder."""
    if name not in SCENE_BY_NAME:
        raise SceneError(f"unknown scene {name!r}; known: {', '.join(SCENE_BY_NAME)}")
    scene = SCENE_BY_NAME[name]
    folder = Path(out_dir) / name
    digest = content_hash(scene)
    if not force and _is_current(folder, digest):
        return folder
    manifest, chans = _render(scene)
    manifest["content_hash"] = digest
    folder.mkdir(parents=True, exist_ok=True)
    # The manifest goes last: a folder without one is rebuilt.
    (folder / "manifest.json").unlink(missing_ok=True)
    for ch, x in chans.items():
        _write_wav(folder / f"{ch}.wav", x)
    text = json.dumps(manifest, indent=1, ensure_ascii=False) + "\n"
    _replace(folder / "manifest.json", lambda tmp: tmp.write_text(text, encoding="utf-8"))
    return folder


# ---------------------------------------------------------------------------
# Checks printed after a build


def read_wav(path: Path) -> np.ndarray:
    with wave.open(str(path), "rb") as w:
        if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (1, 2, SR):
            raise SceneError(f"{path}: not 16 kHz mono 16-bit")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0


def _at(ms: int) -> int:
    return ms * SR // 1000


def check_scene(folder: Path) -> list[str]:
    """Level and timing figures, and the faults found in them."""
    m = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    x = {ch: read_wav(folder / f"{ch}.wav") for ch in ("me", "others")}
    faults = []
    if len(x["me"]) != len(x["others"]):
        faults.append("channel lengths differ")
    if abs(_ms(len(x["me"]) / SR) - m["duration_ms"]) > 1:
        faults.append("duration_ms does not match the audio")
    lines = [f"{m['name']:14s} {m['language']}  {m['duration_ms'] / 1000:6.1f} s  {len(m['turns'])} turns"]
    for ch in ("me", "others"):
        sig = x[ch]
        turns = [t for t in m["turns"] if t["channel"] == ch]
        inside = np.zeros(len(sig), dtype=bool)
        for t in turns:
            inside[_at(t["start_ms"]) : _at(t["end_ms"])] = True
        speech_rms = [active_rms(sig[_at(t["start_ms"]) : _at(t["end_ms"])], SR) for t in turns]
        rest = sig[~inside]
        rest_rms = float(np.sqrt(np.mean(rest**2))) if len(rest) else 0.0
        longest = max((e - s for s, e in m["silence"][ch]), default=0)
        speech_txt = (f"speech {dbfs(min(speech_rms)):.1f}..{dbfs(max(speech_rms)):.1f} dBFS"
                      if speech_rms else "no speech")
        lines.append(f"    {ch:6s} {speech_txt}, peak {dbfs(np.abs(sig).max()):.1f} dBFS, "
                     f"outside speech {dbfs(rest_rms):.1f} dBFS RMS, longest silence {longest / 1000:.1f} s")
        for t in turns:
            if t["end_ms"] <= t["start_ms"]:
                faults.append(f"{ch}: empty turn {t['text'][:30]!r}")
        # Words: in order, inside their turn, and louder than the gaps between them.
        in_words, between, durs = [], [], []
        for t in turns:
            ws = t.get("words")
            if not ws:
                continue
            last = t["start_ms"]
            for w in ws:
                if not (t["start_ms"] <= w["start_ms"] < w["end_ms"] <= t["end_ms"]) or w["start_ms"] < last:
                    faults.append(f"{ch}: word {w['word']!r} at {w['start_ms']} ms out of order or outside its turn")
                talking = any(o is not t and o["start_ms"] < w["start_ms"] and o["end_ms"] > last for o in turns)
                if w["start_ms"] - last >= 150 and not talking:
                    between.append(sig[_at(last) : _at(w["start_ms"])])
                in_words.append(sig[_at(w["start_ms"]) : _at(w["end_ms"])])
                durs.append(w["end_ms"] - w["start_ms"])
                last = w["end_ms"]
        if durs:
            rms_words = float(np.sqrt(np.mean(np.concatenate(in_words) ** 2)))
            rms_gaps = float(np.sqrt(np.mean(np.concatenate(between) ** 2))) if between else 0.0
            lines.append(f"           words {len(durs)}, {min(durs)}..{int(np.median(durs))}..{max(durs)} ms, "
                         f"in words {dbfs(rms_words):.1f} dBFS, in pauses between {dbfs(rms_gaps):.1f} dBFS")
            if between and m["echo"] == "none" and rms_gaps > rms_words * 10 ** (-25 / 20):
                faults.append(f"{ch}: pauses between words are not much quieter than the words")
    return lines + [f"    FAULT {f}" for f in faults]


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", help="comma-separated scene names (default: all)")
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT, help=f"scenes folder (default {DEFAULT_OUT})")
    parser.add_argument("--force", action="store_true", help="rebuild even when current")
    parser.add_argument("--list", action="store_true", help="print the scene names and exit")
    args = parser.parse_args(argv)
    if args.list:
        print("\n".join(SCENE_BY_NAME))
        return 0
    names = [n.strip() for n in args.only.split(",") if n.strip()] if args.only else list(SCENE_BY_NAME)
    unknown = [n for n in names if n not in SCENE_BY_NAME]
    if unknown:
        print(f"scenes.py: unknown scene(s) {', '.join(unknown)}; known: {', '.join(SCENE_BY_NAME)}", file=sys.stderr)
        return 2
    failed = False
    for name in names:
        t = time.monotonic()
        try:
            current = not args.force and _is_current(Path(args.out) / name, content_hash(SCENE_BY_NAME[name]))
            folder = build_scene(name, args.out, force=args.force)
            report = check_scene(folder)
        except SceneError as e:
            print(f"scenes.py: {name}: {e}", file=sys.stderr)
            failed = True
            continue
        took = "current" if current else f"built in {time.monotonic() - t:.1f} s"
        print("\n".join(report) + f"\n    ({took})")
        failed |= any("FAULT" in line for line in report)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
