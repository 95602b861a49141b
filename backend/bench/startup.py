#!/usr/bin/env python3
"""Start-up, memory and processor time at rest of the launcher against `rofi -show run`.

Each run starts its program under a new Xvfb and D-Bus session with a fresh home (the launcher's
settings folder holds only an accepted agreement), and the probe reports, from the fork: the first
line on standard output, the MapNotify of the window, its first drawn frame, and the PSS and RSS
of the whole process tree 10 s after start. The two programs alternate, 10 runs each. A last run
of the launcher presses Super+grave 20 times to hide it and 20 times to show it again.

At rest: in 5 more runs each, after the memory sample, the probe leaves the program alone for 30 s
and counts the processor time and context switches of every thread of its tree and the damage
reports of its window (each one a redraw). The launcher is counted in three states, 30 s each:
shown as it starts, its input focused (WebKit blinks its caret for as long as it has the focus);
shown while the root window has the input focus, so the window is inactive and draws no caret; and
hidden through the hot key. rofi is counted at its prompt, and the launcher once more shown, its
input focused, where the user turned caret blinking off (gtk-cursor-blink=false in GTK's
settings.ini), so the caret stands still. The busiest threads of each state say who wakes.
Processor time grows when other programs load the machine; the launcher's context switches hardly
move with them.

PSS splits each shared page among the processes that map it, so other WebKit programs running on
the machine (tests, say) lower the launcher's figure; RSS does not move with them.

Usage: backend/bench/startup.py [build folder] [--runs N] [--hotkey N] [--sample-after S]
                                [--idle-runs N] [--idle S] [--logs DIR]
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


def run_probe(probe, command, title, sample_after, hotkey=0, idle=0, idle_unfocused=False, idle_hidden=False,
              log=None, gtk_settings=None):
    home = Path(tempfile.mkdtemp(prefix="velkin-bench-"))
    try:
        config = home / "config"
        (config / "wendrel" / "velkin").mkdir(parents=True)
        (config / "wendrel" / "velkin" / "settings.json").write_text(ACCEPTED_SETTINGS)
        if gtk_settings is not None:
            (config / "gtk-3.0").mkdir()
            (config / "gtk-3.0" / "settings.ini").write_text(gtk_settings)
        runtime = home / "run"
        runtime.mkdir(mode=0o700)
        with Xvfb() as x:
            env = dict(os.environ, DISPLAY=x.display, HOME=str(home), XDG_CONFIG_HOME=str(config),
                       XDG_CACHE_HOME=str(home / "cache"), XDG_DATA_HOME=str(home / "data"),
                       XDG_RUNTIME_DIR=str(runtime), NO_COLOR="1")
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            args = [str(probe), "--title", title, "--sample-after", str(sample_after), "--hotkey", str(hotkey)]
            if idle > 0:
                args += ["--idle", str(idle)]
                args += ["--idle-unfocused"] if idle_unfocused else []
                args += ["--idle-hidden"] if idle_hidden else []
            if log is not None:
                args += ["--log", str(log)]
            done = subprocess.run(["dbus-run-session", "--", *args, "--", *command], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError(f"{command[0]}: {done.stderr.strip()}")
        figures, processes, threads = {}, [], []
        for line in done.stdout.splitlines():
            key, *values = line.split() or [""]
            if key == "process":
                processes.append((values[1], int(values[2]), int(values[3])))
            elif key == "thread":
                state, process, thread, cpu, ctxt = values
                threads.append((state, process, thread, float(cpu), int(ctxt)))
            elif key.endswith(("_ms", "_kb", "_s", "_ctxt", "_damage", "_focused")):
                figures.setdefault(key, []).append(float(values[0]))
        return figures, processes, threads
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
    parser.add_argument("--idle-runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=30, help="seconds of each idle window")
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
            figures, tree, _ = run_probe(probe, command, title, opts.sample_after, log=log)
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
        figures, _, _ = run_probe(probe, [str(launcher)], LAUNCHER_TITLE, opts.sample_after, hotkey=opts.hotkey)
        print(f"\nhot key, hidden to shown, {opts.hotkey} times (ms):")
        for key in ("hotkey_map_ms", "hotkey_drawn_ms"):
            low, mid = summary(figures[key])
            print(f"  {key:16} min {low:6.2f}  median {mid:6.2f}  max {max(figures[key]):6.2f}"
                  f"  (goal < {GOALS[key]:.0f})")

    if opts.idle_runs > 0 and opts.idle > 0:
        at_rest(probe, contenders, opts)


def at_rest(probe, contenders, opts):
    """Processor time, context switches and redraws over the same idle window, per state."""
    # (program, probe state, label): the launcher shown with its input focused (the caret
    # blinks), shown while another window has the focus (no caret), and hidden; rofi at its prompt;
    # the launcher shown with its input focused where the user turned blinking off.
    states = [("velkin", "shown", "shown, input focused"), ("velkin", "unfocused", "shown, unfocused"),
              ("velkin", "hidden", "hidden"), ("rofi", "shown", "rofi at its prompt"),
              ("velkin-still", "shown", "shown, input focused, blinking off")]
    command, title = contenders["velkin"]
    programs = dict(contenders, **{"velkin-still": (command, title)})
    gtk_settings = {"velkin-still": "[Settings]\ngtk-cursor-blink=false\n"}
    rows = {label: {} for _, _, label in states}
    threads = {label: [] for _, _, label in states}
    unfocused_starts = 0
    for run in range(opts.idle_runs):
        order = list(programs) if run % 2 == 0 else list(reversed(programs))
        for name in order:
            command, title = programs[name]
            ours = name == "velkin"
            figures, _, tree = run_probe(probe, command, title, opts.sample_after, idle=opts.idle,
                                         idle_unfocused=ours, idle_hidden=ours,
                                         gtk_settings=gtk_settings.get(name))
            if name != "rofi" and figures.get("idle_shown_focused") != [1.0]:
                unfocused_starts += 1
            line = []
            for program, state, label in states:
                if program != name:
                    continue
                for figure in ("cpu_s", "ctxt", "damage"):
                    rows[label].setdefault(figure, []).extend(figures.get(f"idle_{state}_{figure}", []))
                # Summed per process and thread name: WebKit gives many threads one name.
                per_name = {}
                for t_state, process, thread, cpu, ctxt in tree:
                    if t_state == state:
                        cpu_sum, ctxt_sum = per_name.get((process, thread), (0.0, 0))
                        per_name[(process, thread)] = (cpu_sum + cpu, ctxt_sum + ctxt)
                threads[label].append(per_name)
                cpu, ctxt = figures[f"idle_{state}_cpu_s"][0], figures[f"idle_{state}_ctxt"][0]
                line.append(f"{state} {cpu:.2f} s {ctxt:.0f} switches")
            print(f"at rest {run + 1:2} {name:12} " + ", ".join(line), flush=True)

    def spread(values, digits):
        return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f} to {max(values):.{digits}f})"

    print(f"\nat rest for {opts.idle:.0f} s, median of {opts.idle_runs} runs (min to max):")
    print(f"{'':36}{'CPU s':>22}{'context switches':>22}{'per s':>8}{'redraws':>16}")
    for label, row in rows.items():
        if not row.get("ctxt"):
            continue
        print(f"{label:36}{spread(row['cpu_s'], 2):>22}{spread(row['ctxt'], 0):>22}"
              f"{statistics.median(row['ctxt']) / opts.idle:8.1f}{spread(row['damage'], 0):>16}")
    print("(input focused: its caret blinks; unfocused: the same window while the root window has the\n"
          " focus, so no caret; blinking off: gtk-cursor-blink=false in settings.ini, the caret drawn\n"
          " and still; redraws: damage reports of the window. Goal: unfocused and blinking off at most\n"
          " hidden plus 0.1 s and 10 wake-ups a second.)")
    if unfocused_starts:
        print(f"warning: in {unfocused_starts} runs the launcher did not have the input focus when shown")
    for label in ("shown, input focused", "shown, unfocused", "hidden", "shown, input focused, blinking off"):
        runs = threads[label]
        if not runs:
            continue
        names = {key for per_name in runs for key in per_name}
        # A thread missing from a run counts as 0 there.
        medians = sorted(((statistics.median(r.get(key, (0.0, 0))[1] for r in runs),
                           statistics.median(r.get(key, (0.0, 0))[0] for r in runs), key) for key in names),
                         reverse=True)
        print(f"\nthe busiest threads, {label}, median per run: context switches, CPU s")
        for ctxt, cpu, (process, thread) in medians[:8]:
            print(f"  {process + ' / ' + thread:40}{ctxt:8.0f}{cpu:8.2f}")


if __name__ == "__main__":
    main()
