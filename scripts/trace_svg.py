#!/usr/bin/env python3
"""Renders a chd trace (Chrome trace-event JSON, written with CHD_TRACE=FILE) as an SVG picture.

    python3 scripts/trace_svg.py TRACE.json OUT.svg [--operations N] [--width PX]

One panel per operation (the first N; all by default), stacked from top to bottom, each on its
own time scale: the operation's span, and under it, per process, one lane per nesting depth
(operation, phase, client pass), the process named as its metadata names it. Events of other
processes that happen during the operation (a tool across the link answering the master's
calls) are shown on their own track under the same time axis. Every box carries a tooltip with
its name, duration and args. Python 3 standard library only.
"""
import argparse
import html
import json
import sys

COLOURS = {"operation": "#4e79a7", "phase": "#f28e2b", "client": "#59a14f"}
FAILED = "#e15759"
LANE = 18  # height of one lane, pixels
FONT = 10  # pixels; about 0.6 FONT per character
LEFT = 150  # room for the track names


def load(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    events = doc["traceEvents"] if isinstance(doc, dict) else doc
    spans = [e for e in events if e.get("ph") == "X"]
    names = {}
    for e in events:
        if e.get("ph") == "M" and e.get("name") == "process_name":
            names[e["pid"]] = e["args"]["name"]
    return spans, names


def lanes(spans):
    """Depth of each span within its process: nesting by time, outermost first."""
    depth = {}
    by_pid = {}
    for i, s in enumerate(spans):
        by_pid.setdefault(s["pid"], []).append(i)
    for pid, idx in by_pid.items():
        idx.sort(key=lambda i: (spans[i]["ts"], -spans[i]["dur"]))
        stack = []  # end times of the spans that are open
        for i in idx:
            s = spans[i]
            while stack and stack[-1] <= s["ts"] + 0.0005:
                stack.pop()
            depth[i] = len(stack)
            stack.append(s["ts"] + s["dur"])
    return depth


def fmt_us(us):
    if us >= 1000:
        return "%.2f ms" % (us / 1000)
    return "%.1f µs" % us


def tooltip(s):
    args = ", ".join("%s: %s" % (k, v) for k, v in sorted(s.get("args", {}).items()))
    return "%s (%s) %s" % (s["name"], fmt_us(s["dur"]), args)


def panel(out, y, op, spans, names, width):
    start, end = op["ts"], op["ts"] + op["dur"]
    inside = [s for s in spans if s["ts"] + s["dur"] >= start and s["ts"] <= end]
    depth = lanes(inside)
    scale = (width - LEFT - 10) / max(op["dur"], 0.001)
    pids = [op["pid"]] + sorted({s["pid"] for s in inside} - {op["pid"]})
    outcome = op.get("args", {}).get("outcome", "")
    title = "%s: %s%s" % (op["name"], fmt_us(op["dur"]),
                          "" if outcome in ("", "done") else " (" + outcome + " " +
                          op["args"].get("code", "") + ")")
    out.append('<text x="4" y="%d" font-weight="bold">%s</text>' % (y + 12, html.escape(title)))
    y += 28
    # A time axis in tenths of the operation.
    for k in range(11):
        x = LEFT + k * (width - LEFT - 10) / 10
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x, y, x, y + 4))
        out.append('<text x="%.1f" y="%d" fill="#777" text-anchor="middle" font-size="8">%s</text>'
                   % (x, y - 2, fmt_us(op["dur"] * k / 10)))
    y += 6
    for pid in pids:
        mine = [i for i, s in enumerate(inside) if s["pid"] == pid]
        rows = 1 + max(depth[i] for i in mine) if mine else 1
        out.append('<rect x="0" y="%d" width="%d" height="%d" fill="#f7f7f7"/>'
                   % (y, width, rows * LANE + 4))
        label = "%s (%s)" % (names.get(pid, "process"), pid)
        room = int((LEFT - 8) / (0.6 * FONT))
        if len(label) > room:
            label = label[:room - 1] + "…"
        out.append('<text x="4" y="%d">%s</text>' % (y + 13, html.escape(label)))
        for i in mine:
            s = inside[i]
            x0 = LEFT + max(s["ts"] - start, 0) * scale
            x1 = LEFT + min(s["ts"] + s["dur"] - start, op["dur"]) * scale
            w = max(x1 - x0, 1.0)
            top = y + 2 + depth[i] * LANE
            colour = COLOURS.get(s.get("cat"), "#bab0ac")
            if s.get("args", {}).get("outcome") == "failed":
                colour = FAILED
            out.append('<g><title>%s</title><rect x="%.1f" y="%d" width="%.1f" height="%d" '
                       'fill="%s" stroke="#fff" stroke-width="0.5"/>'
                       % (html.escape(tooltip(s)), x0, top, w, LANE - 2, colour))
            text = s["name"]
            room = int(w / (0.6 * FONT))
            if room >= 4:
                if len(text) > room:
                    text = text[:room - 1] + "…"
                out.append('<text x="%.1f" y="%d" fill="#fff">%s</text>'
                           % (x0 + 2, top + 12, html.escape(text)))
            out.append("</g>")
        y += rows * LANE + 8
    return y + 10


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trace")
    parser.add_argument("svg")
    parser.add_argument("--operations", type=int, default=0, help="the first N (0: all)")
    parser.add_argument("--width", type=int, default=960)
    a = parser.parse_args()
    spans, names = load(a.trace)
    ops = sorted((s for s in spans if s.get("cat") == "operation"), key=lambda s: s["ts"])
    if a.operations > 0:
        ops = ops[:a.operations]
    if not ops:
        print("trace_svg: no operation in %s" % a.trace, file=sys.stderr)
        return 1
    body = []
    y = 4
    for op in ops:
        y = panel(body, y, op, spans, names, a.width)
    legend = " ".join('<tspan fill="%s">■ %s</tspan>' % (c, k) for k, c in COLOURS.items())
    body.append('<text x="4" y="%d">%s <tspan fill="%s">■ failed operation</tspan></text>'
                % (y + 4, legend, FAILED))
    y += 12
    with open(a.svg, "w", encoding="utf-8") as f:
        f.write('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
                'font-family="sans-serif" font-size="%d">\n' % (a.width, y, FONT))
        f.write('<rect width="100%" height="100%" fill="#fff"/>\n')
        f.write("\n".join(body))
        f.write("\n</svg>\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
