"""Step 4: a run's words held against the scene's truth.

Word error rates with jiwer after Whisper's own normaliser (English) or its basic one (other
languages); cpWER and tcpWER with meeteval; and what a word error rate hides: words lost or doubled
where Brevora cut a turn into two segments, and words where nobody on that channel speaks.
"""
from __future__ import annotations

import dataclasses
import importlib.util
import json
import statistics
import sys
from functools import cache
from pathlib import Path

import jiwer

import models

# Around a turn's bounds, a segment still counts as over speech (a detector's pad).
SPEECH_PAD_MS = 300


@cache
def _normalisers():
    """Whisper's normalisers, imported from their own files: the package itself pulls in torch."""
    folder = models.openai_whisper_source() / "whisper" / "normalizers"
    spec = importlib.util.spec_from_file_location("whisper_normalizers", folder / "__init__.py",
                                                  submodule_search_locations=[str(folder)])
    module = importlib.util.module_from_spec(spec)
    sys.modules["whisper_normalizers"] = module
    spec.loader.exec_module(module)
    return module.EnglishTextNormalizer(), module.BasicTextNormalizer()


def normalise(text: str, language: str) -> list[str]:
    english, basic = _normalisers()
    return (english if language == "en" else basic)(text).split()


def channel_turns(manifest: dict, channel: str) -> list[dict]:
    return sorted((t for t in manifest["turns"] if t["channel"] == channel), key=lambda t: t["start_ms"])


@dataclasses.dataclass
class ChannelScore:
    words: int = 0  # reference words
    wer: float = 0.0
    seams: int = 0  # cuts inside one turn
    seam_lost: int = 0
    seam_doubled: int = 0
    words_without_speech: int = 0
    segments_without_speech: list = dataclasses.field(default_factory=list)
    german_share: float | None = None


def _aligned(reference: list[tuple[str, int]], hypothesis: list[tuple[str, int]]):
    """For each hypothesis word its reference word's index (None: inserted), and the deleted ones."""
    ref_of_hyp: list[int | None] = [None] * len(hypothesis)
    deleted: set[int] = set()
    if not reference or not hypothesis:
        return ref_of_hyp, set(range(len(reference)))
    output = jiwer.process_words(" ".join(w for w, _ in reference), " ".join(w for w, _ in hypothesis))
    for chunk in output.alignments[0]:
        if chunk.type in ("equal", "substitute"):
            for k in range(chunk.hyp_end_idx - chunk.hyp_start_idx):
                ref_of_hyp[chunk.hyp_start_idx + k] = chunk.ref_start_idx + k
        elif chunk.type == "delete":
            deleted.update(range(chunk.ref_start_idx, chunk.ref_end_idx))
    return ref_of_hyp, deleted


def _seams(reference, hypothesis, ref_of_hyp, deleted, score: ChannelScore) -> None:
    """Words lost and doubled where two segments meet inside one turn."""
    by_segment: dict[int, list[int]] = {}
    for i, (_, segment) in enumerate(hypothesis):
        by_segment.setdefault(segment, []).append(i)
    order = sorted(by_segment)
    for left, right in zip(order, order[1:]):
        left_words, right_words = by_segment[left], by_segment[right]
        anchored_left = [i for i in left_words if ref_of_hyp[i] is not None]
        anchored_right = [i for i in right_words if ref_of_hyp[i] is not None]
        if not anchored_left or not anchored_right:
            continue
        a, b = anchored_left[-1], anchored_right[0]
        if reference[ref_of_hyp[a]][1] != reference[ref_of_hyp[b]][1]:
            continue  # a cut between turns
        score.seams += 1
        score.seam_lost += sum(1 for r in range(ref_of_hyp[a] + 1, ref_of_hyp[b]) if r in deleted)
        # Said once, written on both sides: an inserted word at the seam that its other side holds.
        edge_left = {w for w, _ in (hypothesis[i] for i in left_words[-3:])}
        edge_right = {w for w, _ in (hypothesis[i] for i in right_words[:3])}
        score.seam_doubled += sum(1 for i in left_words if i > a and hypothesis[i][0] in edge_right)
        score.seam_doubled += sum(1 for i in right_words if i < b and hypothesis[i][0] in edge_left)
        score.seam_doubled += max(0, ref_of_hyp[a] - ref_of_hyp[b] + 1)


_GERMAN_WORDS = set("der die das und ist nicht ich wir sie es ein eine zu mit auf für von den dem im "
                    "sich auch noch wie aber bis wird werden haben hat sind war nach uns heute morgen".split())
_ENGLISH_WORDS = set("the and is not i we you it a an to with on for of in at this that are was "
                     "be have has will can our us today tomorrow".split())


def _german_share(words: list[str]) -> float | None:
    german = sum(1 for w in words if w in _GERMAN_WORDS)
    english = sum(1 for w in words if w in _ENGLISH_WORDS)
    return german / (german + english) if german + english else None


def words_of(manifest: dict, channel: str, segments: list[dict]) -> tuple[list[str], list[str]]:
    """The channel's reference words and a run's words, normalised."""
    language = manifest["language"]
    reference = [w for turn in channel_turns(manifest, channel) for w in normalise(turn["text"], language)]
    return reference, [w for seg in segments for w in normalise(seg["text"], language)]


def word_errors(reference: list[str], hypothesis: list[str]) -> int:
    if not reference:
        return len(hypothesis)
    if not hypothesis:
        return len(reference)
    out = jiwer.process_words(" ".join(reference), " ".join(hypothesis))
    return out.substitutions + out.deletions + out.insertions


def score_segments(manifest: dict, channel: str, segments: list[dict]) -> ChannelScore:
    """Segments are Brevora's transcript events of that channel, or offline pieces."""
    language = manifest["language"]
    turns = channel_turns(manifest, channel)
    reference = [(w, t) for t, turn in enumerate(turns) for w in normalise(turn["text"], language)]
    hypothesis = [(w, s) for s, seg in enumerate(segments) for w in normalise(seg["text"], language)]
    score = ChannelScore(words=len(reference))
    errors = word_errors([w for w, _ in reference], [w for w, _ in hypothesis])
    score.wer = errors / len(reference) if reference else None
    if language != "en":
        score.german_share = _german_share([w for w, _ in hypothesis])
    ref_of_hyp, deleted = _aligned(reference, hypothesis)
    if all("startMs" in s for s in segments):
        _seams(reference, hypothesis, ref_of_hyp, deleted, score)
        for seg in segments:
            if seg["text"].strip() and not normalise(seg["text"], language):
                # "[BLANK_AUDIO]", "(audience laughs)": the normaliser drops them, the page shows them.
                score.words_without_speech += 1
                score.segments_without_speech.append(seg)
                continue
            over_speech = any(seg["startMs"] < t["end_ms"] + SPEECH_PAD_MS and seg["endMs"] > t["start_ms"] - SPEECH_PAD_MS
                              for t in turns)
            if not over_speech:
                score.words_without_speech += len(normalise(seg["text"], language)) or 1
                score.segments_without_speech.append(seg)
    return score


def meeting_errors(manifest: dict, segments: list[dict]) -> dict:
    """cpWER and tcpWER of the whole meeting: speakers as the voices, the hypothesis's as labelled."""
    from meeteval.io import SegLST
    from meeteval.wer.api import cpwer, tcpwer

    language = manifest["language"]
    session = manifest["name"]
    reference = SegLST([{"session_id": session, "speaker": t["speaker"], "start_time": t["start_ms"] / 1000,
                         "end_time": t["end_ms"] / 1000, "words": " ".join(normalise(t["text"], language))}
                        for t in manifest["turns"]])
    hypothesis = SegLST([{"session_id": session, "speaker": s.get("speaker", s["channel"]),
                          "start_time": s["startMs"] / 1000, "end_time": s["endMs"] / 1000,
                          "words": " ".join(normalise(s["text"], language))} for s in segments])
    cp = cpwer(reference, hypothesis)[session]
    tcp = tcpwer(reference, hypothesis, collar=5)[session]
    return {"cpwer": cp.error_rate, "tcpwer": tcp.error_rate}


def lag(manifest: dict, run: dict) -> dict:
    """How long after its speech ended each segment reached the page, in a real-time run."""
    lags = [s["arrivedMs"] - s["endMs"] for s in run["segments"]]
    if not lags:
        return {"p50_ms": None, "max_ms": None}
    return {"p50_ms": statistics.median(lags), "max_ms": max(lags)}


def cpu_share(manifest: dict, run: dict) -> float:
    """CPU seconds per second of meeting."""
    return run["cpu_s"] / (manifest["duration_ms"] / 1000)
