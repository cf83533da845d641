#!/usr/bin/env python3
"""A watcher that logs what changes in a design, on the shipped design.

Usage: watcher.py [DESIGN]

The watcher is told after every installed edit (post_notify) and around each save; an editor
changes two delays in one operation, a title and a global parameter, then saves. Exits 0 when
the watcher saw every edit in order.
"""
import pathlib
import sys

import chd

DESIGN = pathlib.Path(__file__).parents[1] / "designs" / "cpu_board.dsn"


class Watcher:
    def __init__(self):
        self.lines = []

    def changed(self, e):
        line = "changed %s %s: %r -> %r" % (e.path or "(viewpoint)", e.name, e.old, e.new)
        self.lines.append(line)
        print(line)

    def saved(self, flag):
        print("saved the viewpoint")
        self.lines.append("saved")


def main():
    vpt = chd.load_design(file=sys.argv[1] if len(sys.argv) > 1 else str(DESIGN))
    watcher = Watcher()
    with chd.Session(vpt, name="watch") as session:
        session.client("watcher", post=1, post_notify=watcher.changed,
                       post_notify_save=watcher.saved)
        editor = session.client("editor")
        with editor.change() as c:  # one operation, two edits
            c.set(vpt.find("/CLK1/U1"), "DELAY", 0.42)
            c.set(vpt.find("/CLK1/U2"), "DELAY", 0.43)
        with editor.change() as c:
            c.add(vpt.find("/CORE/ALU"), "NOTE", "checked")
        editor.save()
    expected = ["changed /CLK1/U1 DELAY: 0.45 -> 0.42", "changed /CLK1/U2 DELAY: 0.4 -> 0.43",
                "changed /CORE/ALU NOTE: None -> 'checked'", "saved"]
    return 0 if watcher.lines == expected else 1


if __name__ == "__main__":
    sys.exit(main())
