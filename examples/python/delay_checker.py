#!/usr/bin/env python3
"""A checker that vetoes bad edits, on the shipped design (examples/designs/cpu_board.dsn).

Usage: delay_checker.py [DESIGN]

The checker rejects any DELAY outside 0.05 to 1.0 (raising chd.Veto with its reason) and any
edit of the clock generator's second inverter (returning False); an editor then tries three
edits. Exits 0 when the checker let the good edit through and refused the two others.
"""
import pathlib
import sys

import chd

DESIGN = pathlib.Path(__file__).parents[1] / "designs" / "cpu_board.dsn"


def check_delay(e):
    """Verification: the whole operation is refused when one edit is."""
    if e.path == "/CLK1/U2":
        return False  # the second inverter is tuned by hand: no tool edits it
    if e.name == "DELAY" and not (isinstance(e.new, float) and 0.05 <= e.new <= 1.0):
        raise chd.Veto("DELAY %r of %s is outside 0.05 to 1.0" % (e.new, e.path))
    return True


def try_edit(editor, obj, name, value):
    try:
        with editor.change() as c:
            c.set(obj, name, value)
    except chd.Error as err:
        print("refused  %s %s = %r:" % (obj.path, name, value))
        for message in err.messages:
            print("         " + message)
        return False
    print("accepted %s %s = %r (now %r)" % (obj.path, name, value, obj[name]))
    return True


def main():
    vpt = chd.load_design(file=sys.argv[1] if len(sys.argv) > 1 else str(DESIGN))
    with chd.Session(vpt, name="checker") as session:
        session.client("delay-checker", verify=check_delay)
        editor = session.client("editor")
        u1, u2 = vpt.find("/CLK1/U1"), vpt.find("/CLK1/U2")
        results = [try_edit(editor, u1, "DELAY", 0.5),
                   try_edit(editor, u1, "DELAY", 7.5),
                   try_edit(editor, u2, "DELAY", 0.3)]
    return 0 if results == [True, False, False] else 1


if __name__ == "__main__":
    sys.exit(main())
