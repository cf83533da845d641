"""chd: change distribution for design viewpoints, from Python.

Several tools work on one design viewpoint; none edits it directly. A tool opens
an operation, states its edits and closes it; the library runs it through verify
(any client may veto), pre-notify by priority, install and post-notify, over every
client of every distributor, with error recovery after a late failure.

    import chd
    vpt = chd.load_design(text)
    session = chd.Session(vpt, name="checker")
    guard = session.client("delay-guard", verify=lambda e: e.name != "DELAY" or e.new > 0)
    editor = session.client("editor")
    with editor.change() as c:
        c.set(vpt.find("/U1"), "DELAY", 0.45)

See help(chd.Session), help(chd.Client), help(chd.Change) and docs/python.md.
"""

import atexit as _atexit

from ._chd import *  # noqa: F401,F403
from ._chd import __version__, _close_all

# Sessions still open when the interpreter ends are closed while Python still runs, so that
# their clients' callbacks are released in order.
_atexit.register(_close_all)
