"""A Python master listening, a Python tool joining it from another process."""
import os
import subprocess
import sys
import textwrap

import pytest

import chd
from conftest import DESIGN

# The tool's process: joins the master, vetoes a DELAY above 0.9, prints every edit it is told
# of, and answers the master until its standard input closes.
TOOL = textwrap.dedent("""\
    import select, sys
    import chd
    vpt = chd.load_design(file=sys.argv[2])
    session = chd.Session.connect(sys.argv[1], vpt, name="py-remote", timeout_ms=10000)

    def guard(e):
        if e.name == "DELAY" and e.new > 0.9:
            raise chd.Veto("the remote tool keeps DELAY under 0.9")

    session.client("remote-guard", verify=guard)
    session.client("remote-log", post=1,
                   post_notify=lambda e: print("remote changed", e.path, e.name, e.old, e.new,
                                               flush=True))
    print("joined", flush=True)
    while session.connected:
        session.run_for(20)
        if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.readline():
            break
    session.close()
    """)


@pytest.fixture
def listening(tmp_path):
    design = tmp_path / "design.dsn"
    design.write_text(DESIGN)
    vpt = chd.load_design(file=str(design))
    session = chd.Session(vpt, name="py-master", listen="unix:" + str(tmp_path / "m.sock"))
    script = tmp_path / "tool.py"
    script.write_text(TOOL)
    tool = subprocess.Popen([sys.executable, str(script), session.address, str(design)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ))
    try:
        assert session.run_until(lambda: session.slave_count == 1, 20000)
        yield session, tool
    finally:
        tool.stdin.close()
        # The tool leaves the master's slave list as it closes: the master answers meanwhile.
        session.run_until(lambda: tool.poll() is not None, 20000)
        tool.wait(timeout=30)
        session.close()


def test_a_python_master_runs_its_edits_through_a_tool_in_another_process(listening):
    session, tool = listening
    vpt = session.viewpoint
    editor = session.client("editor")
    with editor.change() as c:
        c.set(vpt.find("/U1"), "DELAY", 0.45)
    assert tool.stdout.readline().split() == ["joined"]
    assert tool.stdout.readline().split() == ["remote", "changed", "/U1", "DELAY", "0.5", "0.45"]
    with pytest.raises(chd.Error) as info:
        with editor.change() as c:
            c.set(vpt.find("/U1"), "DELAY", 2.0)
    err = info.value
    assert err.code == chd.CHANGE_REJECTED
    assert 'rejected by client "remote-guard"' in err.messages[0]
    assert any("keeps DELAY under 0.9" in m for m in err.messages)
    assert vpt.find("/U1")["DELAY"] == 0.45
