#!/usr/bin/env python3
"""What a Python client costs per callback, beside a plain Python loop calling the same function.

Usage: bench_python.py [--smoke] [--edits K] [--rounds R]

One change operation of K edits (the DELAY of K instances) runs with and without a watcher
client whose post_notify is `watch`, a function that reads e.name and e.new. The watcher's cost
per callback is the difference of the two operations' times divided by K: what the library adds
to call a Python function once per installed edit (the edit object, the GIL, the call, reading
two fields through it). The baseline is a plain loop over K prepared objects calling the same
`watch` (reading the same two fields as attributes). The figure to read is the ratio (aim: at
most 2); each time is the best of R rounds.

--smoke: one small round, to check that the program runs; its figures mean nothing. The program
checks its own work (the watcher saw every edit) and exits with 1 when it was not done.
"""
import argparse
import sys
import time
import types

import chd


def design(k):
    lines = ["model CELL primitive", "model TOP schematic"]
    for i in range(k):
        lines.append("  inst U%d prim CELL" % i)
        lines.append("  prop U%d DELAY real 0.5" % i)
    lines += ["viewpoint bench top TOP", "ba edits", ""]
    return "\n".join(lines)


class Watcher:
    def __init__(self):
        self.calls = 0
        self.total = 0.0

    def watch(self, e):
        if e.name == "DELAY":
            self.total += e.new
        self.calls += 1


def best(rounds, fn):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--edits", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    k, rounds = (50, 1) if args.smoke else (args.edits, args.rounds)

    vpt = chd.load_design(design(k))
    objects = [vpt.find("/U%d" % i) for i in range(k)]
    values = iter(range(1, 1 << 30))

    def operation(editor):
        v = next(values) * 1e-6
        with editor.change() as c:
            for obj in objects:
                c.set(obj, "DELAY", v)

    with chd.Session(vpt, name="bench") as bare:
        editor = bare.client("editor")
        operation(editor)  # first use of every path
        without = best(rounds, lambda: operation(editor))
    w = Watcher()
    with chd.Session(vpt, name="bench") as watched:
        editor = watched.client("editor")
        watched.client("watcher", post=1, post_notify=w.watch)
        operation(editor)
        w.calls = 0
        with_watcher = best(rounds, lambda: operation(editor))
    if w.calls != k * rounds:
        print("bench_python: the watcher saw %d edits, not %d" % (w.calls, k * rounds))
        return 1

    plain = [types.SimpleNamespace(name="DELAY", new=0.5, old=0.4, path="/U%d" % i)
             for i in range(k)]
    baseline = Watcher()

    def loop():
        fn = baseline.watch
        for e in plain:
            fn(e)
    loop_time = best(rounds, loop)

    per_callback = (with_watcher - without) / k
    per_call = loop_time / k
    print("edits per operation          %d (best of %d rounds)" % (k, rounds))
    print("operation without watcher    %8.1f us" % (without * 1e6))
    print("operation with watcher       %8.1f us" % (with_watcher * 1e6))
    print("python client, per callback  %8.1f ns" % (per_callback * 1e9))
    print("plain loop, per call         %8.1f ns" % (per_call * 1e9))
    print("ratio                        %8.2f" % (per_callback / per_call))
    return 0


if __name__ == "__main__":
    sys.exit(main())
