"""The real-words check CTest runs: Whisper tiny (q5_0) on the short scene, each segment alone so
the text does not depend on the load, held against the same model offline on each whole channel.

Fails when Brevora's transcript of a channel loses to the offline one by more than MARGIN, when a
word is written twice at a seam, or when words come where nobody on that channel speaks.
"""
from __future__ import annotations

import json
import shutil
import sys

import models
import runs
import scenes
import scores

# Brevora hears each segment with 2 s before and 1 s after it, not the whole file: short segments
# lose Whisper's text context, which costs tiny a few words in a hundred on this scene; more is a
# fault (a word cut at a seam, a segment dropped).
MARGIN = 0.10


def main() -> int:
    shutil.rmtree(runs.WORK / "runs", ignore_errors=True)  # a check never reads an earlier answer
    model = models.ensure_whisper_model("tiny", runs.WORK / "models")
    scene = scenes.build_scene("short", runs.WORK / "scenes")
    manifest = json.loads((scene / "manifest.json").read_text())
    run = runs.capture(model, scene, runs.Settings(mode="fast"))
    failures = []
    for channel in runs.CHANNELS:
        segments = [s for s in run["segments"] if s["channel"] == channel]
        live = scores.score_segments(manifest, channel, segments)
        offline = scores.score_segments(manifest, channel, runs.offline(model, scene, channel)["pieces"])
        print(f"{channel}: {live.words} words, WER {live.wer:.3f} (offline {offline.wer:.3f}), "
              f"{live.seams} seams ({live.seam_lost} lost, {live.seam_doubled} doubled), "
              f"{live.words_without_speech} words without speech")
        for segment in segments:
            print(f"  {segment['startMs']:>6}-{segment['endMs']:<6} {segment['text']}")
        if live.wer > offline.wer + MARGIN:
            failures.append(f"{channel}: WER {live.wer:.3f} against {offline.wer:.3f} offline")
        if live.seam_doubled:
            failures.append(f"{channel}: {live.seam_doubled} words doubled at seams")
        if live.words_without_speech:
            failures.append(f"{channel}: words without speech: {live.segments_without_speech}")
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
