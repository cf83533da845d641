"""editor.undo() and editor.redo(): a change taken back and made again through every client."""
import pytest

import chd
from conftest import DESIGN


def edit(editor, vpt, delay=None, temp=None, note=None):
    with editor.change() as c:
        if delay is not None:
            c.set(vpt.find("/U1"), "DELAY", delay)
        if temp is not None:
            c.set_param("TEMP", temp)
        if note is not None:
            c.delete(vpt.find("/U1"), "NOTE")


def test_undo_and_redo_walk_the_history(session, vpt, editor):
    edit(editor, vpt, delay=0.3, temp=30.0)
    edit(editor, vpt, note=True)
    assert "NOTE" not in vpt.find("/U1")
    editor.undo()
    assert vpt.find("/U1")["NOTE"] == "first cell"
    editor.undo()
    assert vpt.find("/U1")["DELAY"] == 0.5 and vpt.params["TEMP"] == 25.0
    with pytest.raises(chd.Error) as info:
        editor.undo()
    assert info.value.code == chd.NOTHING_TO_UNDO
    editor.redo()
    assert vpt.find("/U1")["DELAY"] == 0.3 and vpt.params["TEMP"] == 30.0
    # A new change drops what redo would have reached.
    edit(editor, vpt, delay=0.7)
    with pytest.raises(chd.Error) as info:
        editor.redo()
    assert info.value.code == chd.NOTHING_TO_REDO
    assert "NOTE" in vpt.find("/U1")


def test_callbacks_tell_a_step_from_a_fresh_change_and_may_veto_it(session, vpt, editor):
    seen = []
    session.client("watch", post=1,
                   post_notify=lambda e: seen.append((e.name, e.old, e.new, e.undo, e.redo)))
    vetoing = []
    session.client("guard", verify=lambda e: not (e.undo and vetoing))
    edit(editor, vpt, delay=0.3)
    editor.undo()
    editor.redo()
    # The edit annotated DELAY; its undo removes the annotation (the object's own 0.5 shows
    # again), its redo writes it back.
    assert seen == [("DELAY", 0.5, 0.3, False, False), ("DELAY", 0.3, None, True, False),
                    ("DELAY", None, 0.3, False, True)]
    assert vpt.find("/U1")["DELAY"] == 0.3
    vetoing.append(True)
    with pytest.raises(chd.Error) as info:
        editor.undo()
    assert info.value.code == chd.CHANGE_REJECTED
    assert vpt.find("/U1")["DELAY"] == 0.3
    vetoing.clear()
    editor.undo()  # the vetoed undo left the history as it was
    assert vpt.find("/U1")["DELAY"] == 0.5


def test_a_step_from_a_callback_is_refused(session, vpt, editor):
    edit(editor, vpt, delay=0.3)
    errors = []

    def nested(e):
        try:
            editor.undo()
        except chd.Error as err:
            errors.append(err.code)
    session.client("nester", post=1, post_notify=nested)
    edit(editor, vpt, delay=0.4)
    assert errors == [chd.OPERATION_RUNNING]
    assert vpt.find("/U1")["DELAY"] == 0.4


def test_a_journal_saved_with_the_design_lets_undo_reach_past_the_save(tmp_path):
    store = str(tmp_path / "design.db")
    first = chd.load_design(DESIGN, store=store)
    path = first.path
    with chd.Session(first) as session:
        assert session.journal is False
        session.journal = True
        editor = session.client("editor")
        edit(editor, first, delay=0.3)
        editor.save()
    del first
    again = chd.load_design(store=store, path=path)
    assert again.find("/U1")["DELAY"] == 0.3
    with chd.Session(again) as session:
        editor = session.client("editor")
        with pytest.raises(chd.Error) as info:
            editor.undo()  # no journal read: nothing to undo
        assert info.value.code == chd.NOTHING_TO_UNDO
        session.journal = True
        assert session.journal
        editor.undo()
        assert again.find("/U1")["DELAY"] == 0.5


def test_a_journal_the_design_moved_past_is_refused_and_not_applied(tmp_path):
    store = str(tmp_path / "design.db")
    first = chd.load_design(DESIGN, store=store)
    path = first.path
    with chd.Session(first) as session:
        session.journal = True
        editor = session.client("editor")
        edit(editor, first, delay=0.3)
        editor.save()
    del first
    # A tool without the journal saves after it: the stored journal ends elsewhere now.
    second = chd.load_design(store=store, path=path)
    with chd.Session(second) as session:
        editor = session.client("editor")
        edit(editor, second, delay=0.1)
        editor.save()
    del second
    third = chd.load_design(store=store, path=path)
    with chd.Session(third) as session:
        with pytest.raises(chd.Error) as info:
            session.journal = True
        assert info.value.code == chd.JOURNAL_NOT_MATCHING
        assert session.journal  # on all the same, for the next save
        with pytest.raises(chd.Error) as info:
            session.client("editor").undo()
        assert info.value.code == chd.NOTHING_TO_UNDO
        assert third.find("/U1")["DELAY"] == 0.1
