"""The quality suite: models, scenes, runs, scores, and the table they make.

    quality/run.sh [--models tiny,base,...] [--scenes dialogue,...] [--no-live]

Every run goes on two cores of its own (the machine Brevora is built for), as many side by side
as the machine has pairs of cores. The table goes to standard output and build/quality/report.md.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import queue
import sys
from pathlib import Path

import models
import runs
import scenes
import scores

WHISPER_SIZES = ("tiny", "base", "small", "large-v3-turbo")
CONTEXTS = ((4000, 1000), (2000, 1000), (10000, 2000))  # the default first


class CorePairs:
    """Hands each job two cores of its own for as long as it runs. Only a real-time run keeps to
    them: its lag is the figure; the others' words do not depend on where they ran."""

    def __init__(self) -> None:
        cores = sorted(os.sched_getaffinity(0))
        self.free: queue.Queue = queue.Queue()
        for i in range(0, len(cores) - 1, 2):
            self.free.put((cores[i], cores[i + 1]))
        self.count = max(1, len(cores) // 2)

    def run(self, job):
        pair = self.free.get()
        try:
            return job(pair)
        finally:
            self.free.put(pair)


def model_files(names: list[str]) -> dict[str, Path]:
    files = {}
    for name in names:
        if name == "parakeet":
            path = models.ensure_parakeet_model(runs.WORK / "models")
        else:
            path = models.ensure_whisper_model(name, runs.WORK / "models")
        if path is not None:
            files[name] = path
    return files


def fmt(value, digits=1, percent=False) -> str:
    if value is None:
        return "–"
    return f"{value * 100:.{digits}f}%" if percent else f"{value:.{digits}f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", default=",".join([*WHISPER_SIZES, "parakeet"]))
    parser.add_argument("--scenes", default=",".join(s for s in scenes.SCENES if s != "short"))
    parser.add_argument("--no-live", action="store_true", help="skip the real-time runs")
    parser.add_argument("--contexts", default="parakeet,small", help="models whose contexts are compared")
    args = parser.parse_args()

    files = model_files(args.models.split(","))
    scene_dirs = {name: scenes.build_scene(name, runs.WORK / "scenes") for name in args.scenes.split(",")}
    manifests = {name: json.loads((d / "manifest.json").read_text()) for name, d in scene_dirs.items()}
    pairs = CorePairs()

    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(pairs.count) as pool:
        def submit(key, call):
            jobs[key] = pool.submit(pairs.run, call)

        for model, path in files.items():
            for scene, folder in scene_dirs.items():
                for mode in ("fast",) + (() if args.no_live else ("live",)):
                    submit((model, scene, mode), lambda p, path=path, folder=folder, mode=mode:
                           runs.capture(path, folder, runs.Settings(mode=mode, cores=p if mode == "live" else ())))
                submit((model, scene, "raw"), lambda p, path=path, folder=folder:
                       runs.capture(path, folder, runs.Settings(hold_back_stock_phrases=False)))
                for channel in runs.CHANNELS:
                    for beam in (1, 5) if runs.transcriber_of(path) == "whisper" else (1,):
                        submit((model, scene, f"offline{beam}", channel),
                               lambda p, path=path, folder=folder, channel=channel, beam=beam:
                               runs.offline(path, folder, channel, beam=beam))
            if model in args.contexts.split(","):
                for before, after in CONTEXTS[1:]:
                    for scene, folder in scene_dirs.items():
                        submit((model, scene, f"ctx{before}/{after}"),
                               lambda p, path=path, folder=folder, before=before, after=after:
                               runs.capture(path, folder, runs.Settings(context_before_ms=before,
                                                                        context_after_ms=after)))
        results = {key: job.result() for key, job in jobs.items()}

    report = write_report(files, manifests, results, args)
    (runs.WORK / "report.md").write_text(report)
    print(report)
    return 0


def channel_segments(run: dict, channel: str) -> list[dict]:
    return [s for s in run["segments"] if s["channel"] == channel]


def pooled_wer(pairs: list[tuple[list[str], list[str]]]) -> float | None:
    errors = sum(scores.word_errors(ref, hyp) for ref, hyp in pairs)
    words = sum(len(ref) for ref, _ in pairs)
    return errors / words if words else None


def write_report(files, manifests, results, args) -> str:
    lines = ["# Quality of the words", "",
             "Per scene and channel. WER after Whisper's English normaliser (basic one for German); "
             "live: real time on 2 cores; fast: as fast as it goes, each segment alone; offline: the same "
             "model on the whole channel file (greedy, beam 5). Seams: cuts inside a turn, with words "
             "lost / doubled there. Without speech: words where nobody on that channel speaks, with the "
             "stock-phrase filter / without it.", "",
             "| model | scene | channel | words | WER live | WER fast | offline greedy | offline beam 5 | "
             "seams (lost/doubled) | without speech (filter/raw) | German share | cpWER / tcpWER | CPU s/s | lag p50/max ms |",
             "|" + "---|" * 14]
    for model in files:
        for scene, manifest in manifests.items():
            fast = results[(model, scene, "fast")]
            live = results.get((model, scene, "live"))
            raw = results[(model, scene, "raw")]
            meeting = scores.meeting_errors(manifest, fast["segments"])
            for channel in runs.CHANNELS:
                if not scores.channel_turns(manifest, channel) and not channel_segments(fast, channel):
                    continue
                f = scores.score_segments(manifest, channel, channel_segments(fast, channel))
                l = scores.score_segments(manifest, channel, channel_segments(live, channel)) if live else None
                r = scores.score_segments(manifest, channel, channel_segments(raw, channel))
                off = {beam: results.get((model, scene, f"offline{beam}", channel)) for beam in (1, 5)}
                off_wer = {beam: scores.score_segments(manifest, channel, o["pieces"]).wer if o else None
                           for beam, o in off.items()}
                lag = scores.lag(manifest, live) if live else {"p50_ms": None, "max_ms": None}
                lines.append(
                    f"| {model} | {scene} | {channel} | {f.words} | {fmt(l.wer if l else None, percent=True)} | "
                    f"{fmt(f.wer, percent=True)} | {fmt(off_wer[1], percent=True)} | {fmt(off_wer[5], percent=True)} | "
                    f"{f.seams} ({f.seam_lost}/{f.seam_doubled}) | {f.words_without_speech}/{r.words_without_speech} | "
                    f"{fmt(f.german_share, 0, percent=True)} | "
                    f"{fmt(meeting['cpwer'], percent=True)} / {fmt(meeting['tcpwer'], percent=True)} | "
                    f"{fmt(scores.cpu_share(manifest, live) if live else None, 2)} | "
                    f"{fmt(lag['p50_ms'], 0)}/{fmt(lag['max_ms'], 0)} |")
    contexts = [m for m in args.contexts.split(",") if m in files]
    if contexts:
        lines += ["", "## Context before / after each segment (fast runs, all scenes pooled)", "",
                  "| model | context | WER me | WER others | seams lost/doubled | CPU s |", "|---|---|---|---|---|---|"]
        for model in contexts:
            for before, after in CONTEXTS:
                key = "fast" if (before, after) == CONTEXTS[0] else f"ctx{before}/{after}"
                per_channel, lost, doubled, cpu = {}, 0, 0, 0.0
                for channel in runs.CHANNELS:
                    pairs = []
                    for scene, manifest in manifests.items():
                        run = results[(model, scene, key)]
                        s = scores.score_segments(manifest, channel, channel_segments(run, channel))
                        lost += s.seam_lost
                        doubled += s.seam_doubled
                        pairs.append(scores.words_of(manifest, channel, channel_segments(run, channel)))
                    per_channel[channel] = pooled_wer(pairs)
                cpu = sum(results[(model, scene, key)]["cpu_s"] for scene in manifests)
                lines.append(f"| {model} | {before / 1000:g} s / {after / 1000:g} s | {fmt(per_channel['me'], percent=True)} | "
                             f"{fmt(per_channel['others'], percent=True)} | {lost}/{doubled} | {cpu:.0f} |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
