"""A Python tool joining a C++ master in another process."""
import os
import select
import subprocess

import pytest

import chd
from conftest import DESIGN

MASTER = os.environ.get("CHD_TEST_MASTER")
pytestmark = pytest.mark.skipif(not MASTER, reason="CHD_TEST_MASTER names no master program")


class Master:
    """The master's process: commands on its standard input, one answer line each."""

    def __init__(self, tmp_path):
        self.design = tmp_path / "design.dsn"
        self.design.write_text(DESIGN)
        self.socket = str(tmp_path / "master.sock")
        self.proc = subprocess.Popen([MASTER, str(self.design), self.socket],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pending = b""
        self.notes = []  # the lines printed on its own: edits it was told of, links lost
        first = self.line(None)
        assert first == "ready", first

    def line(self, session, timeout_ms=20000):
        """The next line the master printed; the session answers the master's calls meanwhile."""
        waited = 0
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                assert chunk, "the master ended"
                self.pending += chunk
                continue
            assert waited < timeout_ms, "no line from the master"
            if session is None:
                select.select([self.proc.stdout], [], [], 0.02)
            else:
                session.run_for(20)
            waited += 20
        text, self.pending = self.pending.split(b"\n", 1)
        return text.decode()

    def ask(self, command, session):
        """The master's answer to command."""
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()
        while True:
            text = self.line(session)
            if not text.startswith(("master changed", "CHD: ")):
                return text
            self.notes.append(text)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


@pytest.fixture
def master(tmp_path):
    m = Master(tmp_path)
    yield m
    m.close()


@pytest.fixture
def remote(master):
    vpt = chd.load_design(file=str(master.design))
    session = chd.Session.connect(master.socket, vpt, name="py-tool", timeout_ms=10000)
    yield session
    session.close()


def test_an_edit_from_python_runs_through_the_master(master, remote):
    vpt = remote.viewpoint
    seen = []
    remote.client("watcher", post=1, post_notify=lambda e: seen.append((e.path, e.old, e.new)))
    with remote.client("editor").change() as c:
        c.set(vpt.find("/U1"), "DELAY", 0.45)
    assert master.line(remote) == "master changed /U1 DELAY 0.5 -> 0.45"
    assert seen == [("/U1", 0.5, 0.45)]
    assert vpt.find("/U1")["DELAY"] == 0.45
    assert master.ask("value /U1 DELAY", remote) == "value 0.45"
    assert remote.connected and master.ask("slaves", remote) == "slaves 1"


def test_the_masters_veto_reaches_python_as_an_error(master, remote):
    vpt = remote.viewpoint
    with pytest.raises(chd.Error) as info:
        with remote.client("editor").change() as c:
            c.set(vpt.find("/U1"), "DELAY", 2.0)
    assert info.value.code == chd.CHANGE_REJECTED
    assert 'rejected by client "master-guard"' in str(info.value)
    assert vpt.find("/U1")["DELAY"] == 0.5
    assert master.ask("value /U1 DELAY", remote) == "value 0.5"


def test_python_callbacks_answer_the_masters_edits_and_can_veto_them(master, remote):
    vpt = remote.viewpoint
    seen = []

    def guard(e):
        if e.new < 0.25:
            raise chd.Veto("too fast for python")
    remote.client("py-guard", verify=guard)
    remote.client("py-watch", post=1, post_notify=lambda e: seen.append(e.new))
    assert master.ask("set /U1 DELAY 0.3", remote) == "status ok"
    assert seen == [0.3] and vpt.find("/U1")["DELAY"] == 0.3
    assert master.notes == ["master changed /U1 DELAY 0.5 -> 0.3"]
    # The veto and its reason travel back to the master.
    assert master.ask("set /U1 DELAY 0.2", remote) == "status 0x792F0081 0x792F00E1"
    assert seen == [0.3]


def test_closing_the_session_leaves_the_master(master, remote):
    assert master.ask("slaves", remote) == "slaves 1"
    remote.close()
    assert not remote.connected
    assert master.ask("slaves", None) == "slaves 0"
    assert master.ask("set /U1 DELAY 0.3", None) == "status ok"


def test_connecting_where_nobody_listens_raises(tmp_path):
    vpt = chd.load_design(DESIGN)
    with pytest.raises(chd.Error) as info:
        chd.Session.connect(str(tmp_path / "nobody.sock"), vpt, timeout_ms=2000)
    assert chd.IPC_CONNECT_FAILED in info.value.codes


def test_threads_take_turns_and_the_link_stays_with_its_thread(master, remote):
    import threading
    local_vpt = chd.load_design(DESIGN)
    with chd.Session(local_vpt, "local") as local:
        seen, errors = [], []
        local.client("watcher", post=1, post_notify=lambda e: seen.append(e.new))
        editor = local.client("editor")

        def work():
            for i in range(20):  # a session without a link: any thread, one at a time
                with editor.change() as c:
                    c.set(local_vpt.find("/U1"), "DELAY", 0.01 * (i + 1))
            try:
                remote.run_for(5)
            except chd.Error as err:
                errors.append(err.code)
        worker = threading.Thread(target=work)
        worker.start()
        while worker.is_alive():
            remote.run_for(5)  # lets go of the GIL: the worker edits meanwhile
        worker.join()
        assert len(seen) == 20 and errors == [chd.BAD_ARGUMENT]
    assert master.ask("set /U1 DELAY 0.3", remote) == "status ok"
