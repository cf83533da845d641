"""A store file watched from Python: writes made elsewhere, the reload that takes them, what it
leaves of annotations and passive ids, and the netlist update that makes them."""
import pytest

import chd
from conftest import DESIGN, RELOAD_DESIGN, SOURCE_DIR

FIXTURES = SOURCE_DIR / "tests" / "import" / "fixtures"
BEFORE = FIXTURES / "eco_before.json"
AFTER = FIXTURES / "eco_after.json"
WAIT_MS = 10000  # generous: a write is announced at once, the bound only ends a broken run


def wait_for(watch):
    changes = watch.wait(WAIT_MS)
    assert changes, "the write was not announced"
    return changes


def test_a_design_in_memory_cannot_be_watched(vpt):
    with pytest.raises(chd.Error) as info:
        vpt.watch()
    assert chd.WATCH_UNSUPPORTED in info.value.codes


def test_a_write_through_another_load_is_seen_and_reloaded(tmp_path):
    store = str(tmp_path / "design.db")
    vpt = chd.load_design(RELOAD_DESIGN, store=store)
    watch = vpt.watch()
    assert watch.changes() == [] and watch.wait(0) == []
    assert isinstance(watch.fileno(), int)
    other = chd.load_design(store=store, path=vpt.path)
    cell = other.find("/H1").model
    cell.touch()  # another tool writing the model
    changes = wait_for(watch)
    assert any(c.path == cell.path and c.version for c in changes)
    with chd.Session(vpt) as session:
        seen = []
        told = []
        session.client("checker", post=1, verify_reload=lambda model: seen.append(model.path),
                       post_notify_reload=lambda obj: told.append(obj.path))
        assert session.reload_changed() == 1
        assert seen == [cell.path] and told == ["/H1", "/H2"]
        assert session.reload_changed() == 0  # nothing changed since
        # A client starts the same reload.
        cell.touch()
        wait_for(watch)
        assert session.client("editor").reload_changed() > 0
    # Its own writes are not announced back to it.
    with chd.Session(vpt) as session:
        with session.client("editor").change() as c:
            c.add(vpt.find("/H1"), "DELAY", 0.25)
        session.client("saver").save()
    assert watch.changes() == []


def test_the_reload_is_refused_from_a_callback_and_on_a_closed_session(vpt):
    session = chd.Session(vpt)
    errors = []

    def post(e):
        try:
            session.reload_changed()
        except chd.Error as err:
            errors.append(err.code)

    session.client("w", post=1, post_notify=post)
    with session.client("editor").change() as c:
        c.set(vpt.find("/U1"), "DELAY", 0.3)
    assert errors == [chd.IN_CALLBACK]
    session.close()
    with pytest.raises(chd.Error) as info:
        session.reload_changed()
    assert info.value.code == chd.CLOSED


@pytest.fixture
def eco(tmp_path):
    """The netlist before the change, imported into a store file and open in a session."""
    store = str(tmp_path / "eco.db")
    vpt = chd.import_netlist(file=str(BEFORE), store=store)
    session = chd.Session(vpt, name="eco")
    yield store, vpt, session
    session.close()


def test_an_update_brought_in_and_reloaded_leaves_orphans_and_stale_ids(eco):
    store, vpt, session = eco
    editor = session.client("editor")
    with editor.change() as c:
        c.add(vpt.find("/core/I$2"), "NOTE", "checked")
        c.add(vpt.find("/core/keep"), "NOTE", "kept")
    ids = {path: vpt.find(path).passive_id() for path in ("/core/I$1", "/core/I$2", "/core/keep")}
    watch = vpt.watch()

    result = chd.update_netlist(file=str(AFTER), store=store)
    assert (result.changed, result.added, result.removed, result.ba_added) == \
        (["alu"], ["$or"], ["$xor"], False)
    wait_for(watch)

    with pytest.warns(chd.ReloadWarning):
        assert session.reload_changed() > 0
    orphans = vpt.ba_managers[0].orphans()
    assert [o.path for o in orphans] == ["/core/I$2"]
    assert orphans[0].reason == "rebound" and orphans[0].new_model != orphans[0].old_model
    vpt.ba_managers[0].clear_orphans()
    assert vpt.ba_managers[0].orphans() == []

    assert session.resolve(ids["/core/I$1"]).path == "/core/I$1"
    assert session.resolve(ids["/core/keep"])["NOTE"] == "kept"
    assert session.resolve(ids["/core/I$1"], strict=True).path == "/core/I$1"
    # I$2 is another gate now: no object, and strictly, the reason.
    assert session.resolve(ids["/core/I$2"]) is None
    with pytest.raises(chd.Error) as info:
        session.resolve(ids["/core/I$2"], strict=True)
    assert info.value.code == chd.PASSIVE_ID_STALE and "/core/I$2" in str(info.value)

    # The same netlist again changes nothing.
    same = chd.update_netlist(file=str(AFTER), store=store)
    assert same == chd.NetlistUpdate([], [], [], False)


def test_an_update_can_add_a_manager_once(eco):
    store, vpt, _ = eco
    text = AFTER.read_text()
    assert chd.update_netlist(text, store=store, ba_manager="eco").ba_added
    with pytest.raises(chd.Error) as info:
        chd.update_netlist(text, store=store, ba_manager="eco")
    assert chd.IMPORT_BA_TAKEN in info.value.codes


def test_update_errors(tmp_path, eco):
    store, _, _ = eco
    plain = str(tmp_path / "plain.db")
    chd.load_design(DESIGN, store=plain)
    with pytest.raises(chd.Error) as info:
        chd.update_netlist(file=str(AFTER), store=plain)
    assert chd.IMPORT_NO_DESIGN in info.value.codes
    cases = [dict(store=store), dict(json="{}", file=str(AFTER), store=store),
             dict(json='{"modules": ', store=store), dict(file=str(tmp_path / "no.json"), store=store),
             dict(file=str(AFTER), store=str(tmp_path / "absent.db"))]
    for kwargs in cases:
        with pytest.raises(chd.Error):
            chd.update_netlist(**kwargs)
    with pytest.raises(chd.Error) as info:
        chd.update_netlist(file=str(AFTER), store=store, top="no_such_module")
    # The store kept the design as it was.
    assert chd.store_check(store) == []
