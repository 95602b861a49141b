#!/usr/bin/env python3
"""Start-up and memory at rest of the launcher against `rofi -show run`.

Each run starts its program under a new Xvfb and D-Bus session with a fresh home (the launcher's
settings folder holds only an accepted agreement), and the probe reports, from the fork: the first
line on standard output, the MapNotify of the window, its first drawn frame, and the PSS and RSS
of the whole process tree 10 s after start. The two programs alternate, 10 runs each. A last run
of the launcher presses Super+grave 20 times to hide it and 20 times to show it again.

PSS splits each shared page among the processes that map it, so other WebKit programs running on
the machine (tests, say) lower the launcher's figure; RSS does not move with them.

Usage: backend/bench/startup.py [build folder] [--runs N] [--hotkey N] [--sample-after S] [--logs DIR]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LAUNCHER_TITLE = "Velkin Launcher by Wendrel"
ACCEPTED_SETTINGS = """{"general":{"defaultMode":"launcher","autoExecute":false,"resultsTime":0,"eulaAccepted":true},
"llm":{"requestTimeout":60,"models":[],"maxConversationHistory":3},
"appearance":{"theme":"light","accentColor":"#3b82f6","opacity":85,"blurIntensity":"medium"},
"advanced":{"maxResults":10,"debugMode":false}}"""
GOALS = {"drawn_ms": 350.0, "pss_kb": 150 * 1024.0, "hotkey_map_ms": 16.0, "hotkey_drawn_ms": 16.0}


class Xvfb:
    """A private X server; the display number comes back through -displayfd once it listens."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as ready:
            number = ready.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait()


def run_probe(probe, command, title, sample_after, hotkey=0, log=None):
    home = Path(tempfile.mkdtemp(prefix="velkin-bench-"))
    try:
        config = home / "config"
        (config / "wendrel" / "velkin").mkdir(parents=True)
        (config / "wendrel" / "velkin" / "settings.json").write_text(ACCEPTED_SETTINGS)
        runtime = home / "run"
        runtime.mkdir(mode=0o700)
        with Xvfb() as x:
            env = dict(os.environ, DISPLAY=x.display, HOME=str(home), XDG_CONFIG_HOME=str(config),
                       XDG_CACHE_HOME=str(home / "cache"), XDG_DATA_HOME=str(home / "data"),
                       XDG_RUNTIME_DIR=str(runtime), NO_COLOR="1")
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            args = [str(probe), "--title", title, "--sample-after", str(sample_after), "--hotkey", str(hotkey)]
            if log is not None:
                args += ["--log", str(log)]
            done = subprocess.run(["dbus-run-session", "--", *args, "--", *command], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError(f"{command[0]}: {done.stderr.strip()}")
        figures, processes = {}, []
        for line in done.stdout.splitlines():
            key, *values = line.split() or [""]
            if key == "process":
                processes.append((values[1], int(values[2]), int(values[3])))
            elif key.endswith(("_ms", "_kb")):
                figures.setdefault(key, []).append(float(values[0]))
        return figures, processes
    finally:
        shutil.rmtree(home, ignore_errors=True)


def summary(values):
    return min(values), statistics.median(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--hotkey", type=int, default=20)
    parser.add_argument("--sample-after", type=float, default=10)
    parser.add_argument("--logs", help="keep the launcher's timed standard output of each run here")
    opts = parser.parse_args()

    build = Path(opts.build).resolve()
    probe, launcher = build / "bin" / "startup_probe", build / "bin" / "velkin"
    for needed in (probe, launcher):
        if not os.access(needed, os.X_OK):
            sys.exit(f"missing {needed} (make bench builds it)")
    rofi = shutil.which("rofi")
    if rofi is None:
        sys.exit("rofi is missing: run backend/bench/install-bench-deps.sh")
    logs = Path(opts.logs) if opts.logs else None
    if logs is not None:
        logs.mkdir(parents=True, exist_ok=True)

    contenders = {"velkin": ([str(launcher)], LAUNCHER_TITLE), "rofi": ([rofi, "-show", "run"], "rofi")}
    results = {name: {} for name in contenders}
    processes = {}
    for run in range(opts.runs):
        # Alternate who goes first, so a busy moment of the machine hits both alike.
        order = list(contenders) if run % 2 == 0 else list(reversed(contenders))
        for name in order:
            command, title = contenders[name]
            log = logs / f"{name}-{run + 1}.log" if logs is not None and name == "velkin" else None
            figures, tree = run_probe(probe, command, title, opts.sample_after, log=log)
            for key, values in figures.items():
                results[name].setdefault(key, []).extend(values)
            if name == "velkin":
                for process, pss, _ in tree:
                    processes.setdefault(process, []).append(pss)
            print(f"run {run + 1:2} {name:6} " + "  ".join(f"{k} {v[0]:.0f}" for k, v in figures.items()),
                  flush=True)

    print(f"\n{'figure':16}{'velkin min':>12}{'median':>10}{'rofi min':>12}{'median':>10}"
          f"{'ratio min':>11}{'median':>8}{'goal':>10}")
    for key in ("first_line_ms", "map_ms", "drawn_ms", "pss_kb", "rss_kb"):
        ours = results["velkin"].get(key)
        theirs = results["rofi"].get(key)
        if not ours:
            continue
        o_min, o_med = summary(ours)
        row = f"{key:16}{o_min:12.1f}{o_med:10.1f}"
        if theirs:
            t_min, t_med = summary(theirs)
            row += f"{t_min:12.1f}{t_med:10.1f}{o_min / t_min:11.2f}{o_med / t_med:8.2f}"
        else:
            row += " " * 41
        if key in GOALS:
            row += f"{'<= ' + format(GOALS[key], '.0f'):>10}"
        print(row)
    print("(PSS falls while other programs share the same libraries; RSS does not.)")
    print("\nPSS of the launcher's processes at rest, median over the runs (kB):")
    for process, values in sorted(processes.items(), key=lambda p: -statistics.median(p[1])):
        print(f"  {process:24}{statistics.median(values):10.0f}")

    if opts.hotkey > 0:
        figures, _ = run_probe(probe, [str(launcher)], LAUNCHER_TITLE, opts.sample_after, hotkey=opts.hotkey)
        print(f"\nhot key, hidden to shown, {opts.hotkey} times (ms):")
        for key in ("hotkey_map_ms", "hotkey_drawn_ms"):
            low, mid = summary(figures[key])
            print(f"  {key:16} min {low:6.2f}  median {mid:6.2f}  max {max(figures[key]):6.2f}"
                  f"  (goal < {GOALS[key]:.0f})")


if __name__ == "__main__":
    main()
