#!/usr/bin/env python3
"""A checker and a watcher on an imported netlist (the JSON that Yosys's write_json gives).

Usage: netlist_checker.py [NETLIST.json]

Imports the netlist (by default the small one of the importer's tests), prints what it holds,
then refuses edits that would give a cell a negative "weight" and logs the accepted ones.
Exits 0 when the good edit went through and the bad one was refused.
"""
import pathlib
import sys

import chd

NETLIST = pathlib.Path(__file__).parents[2] / "tests" / "import" / "fixtures" / "small.json"


def main():
    vpt = chd.import_netlist(file=sys.argv[1] if len(sys.argv) > 1 else str(NETLIST))
    s = vpt.import_summary
    print("imported %s: %d models, %d instances, %d nets, depth %d"
          % (s["top"], s["models"], s["instances"], s["nets"], s["depth"]))
    with chd.Session(vpt, name="netlist") as session:
        session.client("weight-guard",
                       verify=lambda e: e.name != "weight" or (isinstance(e.new, int) and e.new >= 0))
        session.client("log", post=1,
                       post_notify=lambda e: print("changed %s %s: %r -> %r"
                                                   % (e.path, e.name, e.old, e.new)))
        editor = session.client("editor")
        cell = vpt.find("/m1/u1")
        with editor.change() as c:
            c.set(cell, "weight", 5)
        try:
            with editor.change() as c:
                c.set(cell, "weight", -1)
            refused = False
        except chd.Error as err:
            print("refused: " + str(err))
            refused = err.code == chd.CHANGE_REJECTED
    return 0 if refused and vpt.find("/m1/u1")["weight"] == 5 else 1


if __name__ == "__main__":
    sys.exit(main())
