"""Every kind of client callback, and what an exception in one does."""
import gc
import sys

import pytest

import chd
from conftest import RELOAD_DESIGN


def recorder(log, tag, *names, result=None):
    """Callbacks that log "tag name args" and answer result (None: accept)."""
    def make(name):
        def cb(*args):
            shown = [a.path if isinstance(a, (chd.Edit, chd.Object)) else a for a in args]
            log.append((tag, name) + tuple(shown))
            return result
        return cb
    return {n: make(n) for n in names}


def test_a_change_runs_every_phase_bracketed(session, vpt, editor):
    log = []
    session.client("A", pre=1, post=1,
                   **recorder(log, "A", "verify", "pre_notify", "post_notify", "begin_notify",
                              "end_notify"))
    with editor.change() as c:
        c.set(vpt.find("/U1"), "DELAY", 0.3)
    K = chd.CHANGE_PROP
    assert log == [
        ("A", "begin_notify", chd.VERIFY, K), ("A", "verify", "/U1"), ("A", "end_notify", chd.VERIFY, K),
        ("A", "begin_notify", chd.PRE_NOTIFY, K), ("A", "pre_notify", "/U1"),
        ("A", "end_notify", chd.PRE_NOTIFY, K),
        ("A", "begin_notify", chd.POST_NOTIFY, K), ("A", "post_notify", "/U1"),
        ("A", "end_notify", chd.POST_NOTIFY, K),
    ]


def test_pre_notification_runs_by_priority_and_a_late_failure_recovers_everyone(
        session, vpt, editor):
    log = []
    session.client("low", pre=1, **recorder(log, "low", "pre_notify", "recover"))
    session.client("high", pre=3, **recorder(log, "high", "pre_notify", "recover"))

    def broken(e):
        raise RuntimeError("disk full")
    session.client("broken", pre=2, pre_notify=broken)
    with pytest.raises(chd.Error) as info:
        with editor.change() as c:
            c.set(vpt.find("/U1"), "DELAY", 0.3)
    err = info.value
    # Priority 1 first; the failure at 2 stops the phase before 3, and every client recovers.
    assert log[0] == ("low", "pre_notify", "/U1")
    assert ("high", "pre_notify", "/U1") not in log
    assert {("low", "recover"), ("high", "recover")} <= set(log)
    assert chd.PRE_NOTIFY_FAILED in err.codes and chd.CALLBACK_FAILED in err.codes
    assert 'Client "broken" failed in a callback: RuntimeError: disk full' in err.messages
    assert vpt.find("/U1")["DELAY"] == 0.5


@pytest.mark.parametrize("verdict", [False, chd.Veto("too fast for the clock")])
def test_a_veto_rejects_with_the_librarys_code(session, vpt, editor, verdict):
    def verify(e):
        if isinstance(verdict, Exception):
            raise verdict
        return verdict
    session.client("guard", verify=verify)
    with pytest.raises(chd.Error) as info:
        with editor.change() as c:
            c.set(vpt.find("/U1"), "DELAY", 0.3)
    err = info.value
    assert err.code == chd.CHANGE_REJECTED
    assert err.messages[0] == 'Change of property "DELAY" rejected by client "guard"'
    if isinstance(verdict, Exception):
        assert 'Client "guard" vetoed the operation: too fast for the clock' in err.messages


@pytest.mark.parametrize("answer", [None, True, 0, "", [], 1])
def test_only_false_rejects(session, vpt, editor, answer):
    session.client("lenient", verify=lambda e: answer)
    with editor.change() as c:
        c.set(vpt.find("/U1"), "DELAY", 0.3)
    assert vpt.find("/U1")["DELAY"] == 0.3


@pytest.mark.parametrize("phase", ["verify", "pre_notify", "post_notify", "begin_notify",
                                   "end_notify"])
def test_an_exception_in_any_phase_fails_the_client_with_its_text(session, vpt, editor, phase):
    def broken(*args):
        raise ZeroDivisionError("division by zero")
    session.client("broken", pre=1, post=1, **{phase: broken})
    with pytest.raises(chd.Error) as info:
        with editor.change() as c:
            c.set(vpt.find("/U1"), "DELAY", 0.3)
    assert 'Client "broken" failed in a callback: ZeroDivisionError: division by zero' in \
        info.value.messages
    # The session goes on: the next change without the failing client succeeds.
    for client in session.clients:
        if client.name == "broken":
            client.close()
    with editor.change() as c:
        c.set(vpt.find("/U1"), "DELAY", 0.4)


def test_save_callbacks_and_veto(session, editor):
    log = []
    session.client("A", pre=1, post=1,
                   **recorder(log, "A", "verify_save", "pre_notify_save", "post_notify_save"))
    editor.save(flag=True)
    assert log == [("A", "verify_save", True), ("A", "pre_notify_save", True),
                   ("A", "post_notify_save", True)]
    session.client("no-save", verify_save=lambda flag: False)
    with pytest.raises(chd.Error) as info:
        editor.save()
    assert info.value.code == chd.SAVE_REJECTED


def test_connect_and_disconnect_of_a_manager(session, vpt, editor):
    log = []
    session.client("A", pre=1, post=1,
                   **recorder(log, "A", "verify_conn_ba", "pre_notify_conn_ba",
                              "post_notify_conn_ba"))
    timing = vpt.new_ba_manager("timing")
    assert timing.index is None
    editor.connect_ba(timing)
    assert timing.index == 1 and len(vpt.ba_managers) == 2
    editor.disconnect_ba(timing)
    assert timing.index is None
    C, D = chd.CONNECT_BA, chd.DISCONNECT_BA
    assert log == [("A", "verify_conn_ba", C), ("A", "pre_notify_conn_ba", C),
                   ("A", "post_notify_conn_ba", C), ("A", "verify_conn_ba", D),
                   ("A", "pre_notify_conn_ba", D), ("A", "post_notify_conn_ba", D)]
    session.client("keep", verify_conn_ba=lambda kind: kind != chd.CONNECT_BA)
    with pytest.raises(chd.Error) as info:
        editor.connect_ba(timing)
    assert info.value.code == chd.CONNECT_REJECTED



def test_reload_asks_per_model_and_tells_per_object():
    vpt = chd.load_design(RELOAD_DESIGN)
    with chd.Session(vpt) as session:
        log = []
        session.client("A", pre=1, post=1,
                       **recorder(log, "A", "verify_reload", "pre_notify_reload",
                                  "post_notify_reload"))
        half = vpt.model("HALF")
        half.touch()
        session.client("editor").reload(models=[half])
        names = [(n, a.name if isinstance(a, chd.Model) else a) for _, n, a in log]
        assert names == [("verify_reload", "HALF"), ("pre_notify_reload", "/H1"),
                         ("pre_notify_reload", "/H2"), ("post_notify_reload", "/H1"),
                         ("post_notify_reload", "/H2")]


def test_a_rejected_model_is_left_out_of_the_reload():
    vpt = chd.load_design(RELOAD_DESIGN)
    with chd.Session(vpt) as session:
        told = []
        session.client("keeper", pre=1, verify_reload=lambda model: False,
                       pre_notify_reload=told.append)
        half = vpt.model("HALF")
        half.touch()
        session.client("editor").reload(models=[half])
        assert told == []


def test_deletion_notices_reach_every_client(session, vpt, editor, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    seen = []
    session.client("A", being_deleted=lambda d: seen.append((d.kind, d.path)))

    def broken(d):
        raise ValueError("cannot cope")
    session.client("broken", being_deleted=broken)
    session.client("B", being_deleted=lambda d: seen.append(("B", d.path)))
    editor.announce_deletion(vpt.find("/U2"))
    # A notice has no status: the exception is reported as unraisable and the walk goes on.
    assert seen == [("object", "/U2"), ("B", "/U2")]
    assert [str(u.exc_value) for u in unraisable] == ["cannot cope"]


def test_unknown_or_uncallable_callbacks_are_refused(session):
    with pytest.raises(TypeError):
        session.client("x", verfy=lambda e: True)
    with pytest.raises(TypeError):
        session.client("x", verify=42)
    with pytest.raises(chd.Error) as info:
        session.client("x", pre=chd.MAX_PRIORITY + 1)
    assert info.value.code == chd.BAD_ARGUMENT


def test_edits_kept_after_their_callback_stay_readable(session, vpt, editor):
    kept = []
    session.client("keeper", post=1, post_notify=kept.append)
    with editor.change() as c:
        c.set(vpt.find("/U1"), "DELAY", 0.3)
    gc.collect()
    e = kept[0]
    assert (e.path, e.name, e.old, e.new, e.object.path) == ("/U1", "DELAY", 0.5, 0.3, "/U1")
    assert "DELAY" in repr(e)


PRIM_DESIGN = """\
model INV_P primitive
  pin A Y
model HALF schematic
  inst P1 prim INV_P
model TOP schematic
  inst U1 prim INV_P
  inst H1 model HALF
viewpoint v top TOP
ba edits
"""


def test_primitive_questions_name_the_models_a_reload_needs():
    vpt = chd.load_design(PRIM_DESIGN)
    with chd.Session(vpt) as session:
        log = []
        inv = vpt.model("INV_P")

        def update(obj):
            log.append(("prim", obj.path))
            checker.queue_model(inv)  # this primitive's update needs its model reloaded
        checker = session.client(
            "prim-checker", pre=1,
            verify_prim_model_update=update,
            model_used_by_primitive=lambda obj, model: log.append(("used", obj.path, model.name)),
            pre_notify_reload=lambda obj: log.append(("pre", obj.path)))
        inv.touch()
        session.client("editor").reload(objects=[vpt.find("/U1")])
        assert log == [("prim", "/U1"), ("used", "/U1", "INV_P"), ("used", "/H1/P1", "INV_P"),
                       ("pre", "/U1")]


def test_an_exception_whose_text_cannot_be_read_still_fails_the_client(session, vpt, editor):
    class Opaque(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    def broken(e):
        raise Opaque()
    session.client("opaque", pre=1, pre_notify=broken)
    with pytest.raises(chd.Error) as info:
        with editor.change() as c:
            c.set(vpt.find("/U1"), "DELAY", 0.3)
    assert chd.PRE_NOTIFY_FAILED in info.value.codes
    assert 'Client "opaque" failed in a callback: an exception without a readable text' in \
        info.value.messages
