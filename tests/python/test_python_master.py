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
    link = {"secret_file": sys.argv[3]} if len(sys.argv) > 3 else {}
    session = chd.Session.connect(sys.argv[1], vpt, name="py-remote", timeout_ms=10000, **link)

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


def secret(tmp_path, name, text):
    f = tmp_path / name
    f.write_text(text + "\n")
    f.chmod(0o600)
    return str(f)


@pytest.fixture(params=["unix", "tcp"])
def listening(request, tmp_path):
    design = tmp_path / "design.dsn"
    design.write_text(DESIGN)
    vpt = chd.load_design(file=str(design))
    if request.param == "unix":
        link, tool_args = {"listen": "unix:" + str(tmp_path / "m.sock")}, []
    else:  # loopback TCP: both ends prove the shared secret
        key = secret(tmp_path, "secret", "a shared secret of the test, long enough")
        link, tool_args = {"listen": "tcp:127.0.0.1:0", "secret_file": key}, [key]
    session = chd.Session(vpt, name="py-master", **link)
    script = tmp_path / "tool.py"
    script.write_text(TOOL)
    tool = subprocess.Popen([sys.executable, str(script), session.address, str(design)] + tool_args,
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


def test_a_tool_without_the_secret_is_refused(tmp_path):
    key = secret(tmp_path, "secret", "a shared secret of the test, long enough")
    wrong = secret(tmp_path, "wrong", "another secret altogether, long enough")
    with chd.Session(chd.load_design(DESIGN), "m", listen="tcp:127.0.0.1:0",
                     secret_file=key) as master:
        with pytest.raises(chd.Error) as info:
            chd.Session.connect(master.address, chd.load_design(DESIGN), secret_file=wrong,
                                timeout_ms=5000)
        assert chd.IPC_REFUSED in info.value.codes
        assert master.slave_count == 0


def test_link_settings_are_checked():
    vpt = chd.load_design(DESIGN)
    with pytest.raises(TypeError):
        chd.Session(vpt, listen="unix:/tmp/x.sock", bogus=1)
    with pytest.raises(chd.Error) as info:
        chd.Session(vpt, listen="tcp:127.0.0.1:0")  # plain TCP needs a secret
    assert info.value.codes
