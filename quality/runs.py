"""Step 3: each scene heard by Brevora, live in real time and as fast as it goes, and by the same
model offline on each whole channel file with whisper.cpp's own command-line tools.

A run's result is kept as JSON under build/quality/runs, keyed by everything that decides it, so a
second suite run only runs what changed.
"""
from __future__ import annotations

import argparse
import dataclasses
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("BREVORA_QUALITY_BUILD", ROOT / "build" / "release"))
WORK = Path(os.environ.get("BREVORA_QUALITY_WORK", ROOT / "build" / "quality"))
# The suite measures; the product downloads its own detector.
VAD_MODEL = ROOT.parent / "shared" / "models" / "ggml-silero-v6.2.0.bin"
CHANNELS = ("me", "others")


def capture_tool() -> Path:
    return BUILD / "tools" / "capture" / "brevora-capture"


def cli_tool(name: str) -> Path:
    return BUILD / "bin" / name


def _environment(live: bool = False) -> dict:
    # whisper.cpp's libraries from the same tree as the tools, wherever that tree was copied.
    environment = {**os.environ, "LD_LIBRARY_PATH": str(BUILD / "bin")}
    if not live:
        # ggml's OpenMP threads spin while they wait: on a machine shared with other runs that
        # costs up to 40 times the time, and changes no word. A real-time run keeps the default.
        environment["OMP_WAIT_POLICY"] = "PASSIVE"
    return environment


@dataclasses.dataclass(frozen=True)
class Settings:
    """How Brevora hears a scene: its defaults unless a comparison changes them."""
    mode: str = "fast"  # "fast": as fast as the models go; "live": in real time
    context_before_ms: int = 4000
    context_after_ms: int = 1000
    join: bool = False  # Whisper's joined calls depend on the load: off unless asked for
    hold_back_stock_phrases: bool = True
    cores: tuple[int, ...] = ()  # pinned to these cores (taskset); empty: any

    def label(self) -> str:
        parts = [self.mode, f"ctx{self.context_before_ms // 1000}/{self.context_after_ms // 1000}"]
        if self.join:
            parts.append("join")
        if not self.hold_back_stock_phrases:
            parts.append("raw")
        return " ".join(parts)


def transcriber_of(model: Path) -> str:
    return "parakeet" if "parakeet" in model.name else "whisper"


def _file_key(path: Path) -> str:
    stat = path.stat()
    return f"{path.resolve()}:{stat.st_size}:{int(stat.st_mtime)}"


def _cached(kind: str, key_parts: list[str], produce) -> dict:
    key = hashlib.sha256("\n".join([kind, *key_parts]).encode()).hexdigest()[:20]
    path = WORK / "runs" / f"{kind}-{key}.json"
    if path.exists():
        return json.loads(path.read_text())
    result = produce()
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(result, ensure_ascii=False, indent=1))
    return result


def _language_args(language: str, transcriber: str) -> list[str]:
    # Parakeet finds the language itself and cannot be told it.
    return [] if transcriber == "parakeet" else ["--language", language]


def capture(model: Path, scene: Path, settings: Settings = Settings()) -> dict:
    """Brevora on the scene's two channels; every transcript with the moment it arrived."""
    manifest = json.loads((scene / "manifest.json").read_text())
    transcriber = transcriber_of(model)
    command = [
        str(capture_tool()), "--model", str(model), "--vad-model", str(VAD_MODEL),
        "--transcriber", transcriber, *_language_args(manifest["language"], transcriber),
        "--me", str(scene / "me.wav"), "--others", str(scene / "others.wav"),
        "--context-before", str(settings.context_before_ms), "--context-after", str(settings.context_after_ms),
    ]
    if settings.mode == "fast":
        command.append("--fast")
    if not settings.join:
        command.append("--no-join")
    if not settings.hold_back_stock_phrases:
        command.append("--keep-stock-phrases")
    key = [_file_key(model), _file_key(capture_tool()), *command[1:]]
    if settings.cores:
        command = ["taskset", "-c", ",".join(map(str, settings.cores)), *command]

    def produce() -> dict:
        with tempfile.TemporaryFile("w+") as log:
            started = time.monotonic()
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log, text=True,
                                       env=_environment(settings.mode == "live"))
            segments = []
            for line in process.stdout:
                event = json.loads(line)
                if "text" in event:
                    event["arrivedMs"] = round((time.monotonic() - started) * 1000)
                    segments.append(event)
            # This child's own CPU time: runs go side by side.
            _, status, usage = os.wait4(process.pid, 0)
            wall = time.monotonic() - started
            log.seek(0)
            stderr = log.read()
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"brevora-capture failed on {scene.name}:\n{stderr[-3000:]}")
        return {"segments": segments, "cpu_s": usage.ru_utime + usage.ru_stime, "wall_s": wall,
                "log": [l for l in stderr.splitlines() if l.startswith("[")][-60:]}

    return _cached("capture", key, produce)


_WHISPER_LINE = re.compile(r"^\[(\d+):(\d+):(\d+)\.(\d+) --> (\d+):(\d+):(\d+)\.(\d+)\]\s*(.*)$")


def offline(model: Path, scene: Path, channel: str, beam: int = 1, cores: tuple[int, ...] = ()) -> dict:
    """The same model on the whole channel file: greedy as Brevora decodes (beam 1), or beam 5."""
    manifest = json.loads((scene / "manifest.json").read_text())
    wav = scene / f"{channel}.wav"
    threads = str(len(cores) or 4)
    if transcriber_of(model) == "parakeet":
        command = [str(cli_tool("parakeet-cli")), "-m", str(model), "-f", str(wav), "-t", threads, "-np"]
    else:
        command = [str(cli_tool("whisper-cli")), "-m", str(model), "-f", str(wav), "-t", threads, "-np",
                   "-l", manifest["language"], "-bs", str(beam), "-bo", str(max(beam, 1))]
    key = [_file_key(model), _file_key(Path(command[0])), *command[1:]]
    if cores:
        command = ["taskset", "-c", ",".join(map(str, cores)), *command]

    def produce() -> dict:
        done = subprocess.run(command, capture_output=True, text=True, env=_environment())
        if done.returncode != 0:
            raise RuntimeError(f"{Path(command[0]).name} failed on {wav}:\n{done.stderr[-3000:]}")
        pieces = []
        for line in done.stdout.splitlines():
            match = _WHISPER_LINE.match(line.strip())
            if match:
                h1, m1, s1, ms1, h2, m2, s2, ms2 = (int(g) for g in match.groups()[:8])
                pieces.append({"startMs": ((h1 * 60 + m1) * 60 + s1) * 1000 + ms1,
                               "endMs": ((h2 * 60 + m2) * 60 + s2) * 1000 + ms2, "text": match.group(9)})
            elif line.strip():
                pieces.append({"text": line.strip()})
        return {"pieces": pieces}

    return _cached("offline", key, produce)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("model", type=Path)
    parser.add_argument("scene", type=Path)
    parser.add_argument("--live", action="store_true")
    args = parser.parse_args()
    result = capture(args.model, args.scene, Settings(mode="live" if args.live else "fast"))
    for segment in result["segments"]:
        print(json.dumps(segment, ensure_ascii=False))
    print(f"cpu {result['cpu_s']:.1f} s, wall {result['wall_s']:.1f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
