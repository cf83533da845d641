"""Lifetimes: clients belong to their session; nothing Python holds dangles after it."""
import gc
import weakref

import pytest

import chd
from conftest import DESIGN


def change(editor, vpt, value):
    with editor.change() as c:
        c.set(vpt.find("/U1"), "DELAY", value)


def test_a_dropped_handle_leaves_its_client_registered(session, vpt, editor):
    seen = []
    session.client("watcher", post=1, post_notify=lambda e: seen.append(e.new))
    gc.collect()
    change(editor, vpt, 0.3)
    assert seen == [0.3]
    assert [c.name for c in session.clients] == ["editor", "watcher"]


def test_a_closed_client_is_told_nothing_and_its_handle_raises(session, vpt, editor):
    seen = []
    watcher = session.client("watcher", post=1, post_notify=lambda e: seen.append(e.new))
    watcher.close()
    watcher.close()  # twice is harmless
    change(editor, vpt, 0.3)
    assert seen == [] and watcher.closed
    with pytest.raises(chd.Error) as info:
        watcher.change()
    assert info.value.code == chd.CLOSED
    assert str(info.value) == 'The client "watcher" is closed'


def test_closing_the_session_unregisters_its_clients_and_closes_every_handle(vpt):
    session = chd.Session(vpt, name="first")
    seen = []
    editor = session.client("editor")
    session.client("watcher", post=1, post_notify=lambda e: seen.append(("first", e.new)))
    u1 = vpt.find("/U1")
    session.close()
    assert session.closed and editor.closed
    for call in (lambda: editor.change(), lambda: editor.save(), lambda: session.client("x"),
                 lambda: session.viewpoint):
        with pytest.raises(chd.Error) as info:
            call()
        assert info.value.code == chd.CLOSED
    # The viewpoint and its objects outlive the session; a new session works on them.
    assert u1["DELAY"] == 0.5
    with chd.Session(vpt, name="second") as second:
        second.client("watcher", post=1, post_notify=lambda e: seen.append(("second", e.new)))
        change(second.client("editor"), vpt, 0.2)
    assert seen == [("second", 0.2)]


def test_an_open_change_is_discarded_when_its_session_closes(vpt):
    session = chd.Session(vpt)
    editor = session.client("editor")
    c = editor.change()
    c.__enter__()
    c.set(vpt.find("/U1"), "DELAY", 0.9)
    session.close()
    assert c.__exit__(None, None, None) is False  # nothing left to commit
    with pytest.raises(chd.Error):
        c.commit()
    assert vpt.find("/U1")["DELAY"] == 0.5


def test_a_session_dropped_while_clients_hold_callbacks_is_freed():
    vpt = chd.load_design(DESIGN)
    session = chd.Session(vpt)

    class Recorder(list):
        def __call__(self, e):
            self.append(e)
    seen = Recorder()
    session.client("watcher", post=1, post_notify=seen)
    callback_ref = weakref.ref(seen)
    editor = session.client("editor")
    change(editor, vpt, 0.3)
    del session
    gc.collect()
    # The editor handle keeps the session's state; it still works until closed.
    change(editor, vpt, 0.4)
    assert [e.new for e in seen] == [0.3, 0.4]
    del editor, seen
    gc.collect()
    assert callback_ref() is None  # the last handle took the session and its callbacks


def test_the_viewpoint_lives_as_long_as_an_object_of_it():
    u1 = chd.load_design(DESIGN).find("/U1")
    gc.collect()
    assert u1["DELAY"] == 0.5 and u1.viewpoint.find("/U2").name == "U2"


def test_closing_from_a_callback_is_refused_and_the_session_goes_on(session, vpt, editor):
    failures = []

    def close_now(e):
        try:
            session.close()
        except chd.Error as err:
            failures.append(err.code)
    session.client("closer", post=1, post_notify=close_now)
    change(editor, vpt, 0.3)
    assert failures == [chd.IN_CALLBACK] and not session.closed
    change(editor, vpt, 0.35)


def test_an_operation_from_a_callback_is_the_librarys_refusal(session, vpt, editor):
    errors = []

    def nested(e):
        try:
            change(editor, vpt, 0.9)
        except chd.Error as err:
            errors.append(err.code)
    session.client("nester", post=1, post_notify=nested)
    change(editor, vpt, 0.3)
    assert errors and errors[0] in (chd.OPERATION_RUNNING, chd.CHANGE_ALREADY_OPEN)
    assert vpt.find("/U1")["DELAY"] == 0.3


def test_two_sessions_each_run_their_own_operations():
    a_vpt, b_vpt = chd.load_design(DESIGN), chd.load_design(DESIGN)
    with chd.Session(a_vpt, "a") as a, chd.Session(b_vpt, "b") as b:
        seen = []
        a.client("wa", post=1, post_notify=lambda e: seen.append("a"))
        b.client("wb", post=1, post_notify=lambda e: seen.append("b"))
        a_ed, b_ed = a.client("ed"), b.client("ed")
        change(a_ed, a_vpt, 0.3)
        change(b_ed, b_vpt, 0.4)
        change(a_ed, a_vpt, 0.6)
        assert seen == ["a", "b", "a"]
        assert (a_vpt.find("/U1")["DELAY"], b_vpt.find("/U1")["DELAY"]) == (0.6, 0.4)
