"""The tutorial's session from Python: edits, vetoes, reads and the errors a script sees."""
import struct

import pytest

import chd
from conftest import DESIGN


def test_accepted_change_is_installed_and_told(session, vpt, editor):
    seen = []
    session.client("delay-guard", verify=lambda e: e.name != "DELAY" or e.new > 0)
    session.client("watcher", post=1,
                   post_notify=lambda e: seen.append((e.path, e.name, e.old, e.new, e.kind)))
    u1 = vpt.find("/U1")
    with editor.change() as c:
        c.set(u1, "DELAY", 0.45)
    assert seen == [("/U1", "DELAY", 0.5, 0.45, chd.CHANGE_PROP)]
    assert u1["DELAY"] == 0.45
    # Installed as an annotation of manager 0, the object's own value underneath.
    assert vpt.ba_managers[0].annotations("/U1") == {"DELAY": 0.45}


def test_vetoed_change_raises_the_librarys_code_and_text(session, vpt, editor):
    session.client("delay-guard", verify=lambda e: e.name != "DELAY" or e.new > 0)
    u1 = vpt.find("/U1")
    with pytest.raises(chd.Error) as info:
        with editor.change() as c:
            c.set(u1, "DELAY", -1.0)
    err = info.value
    assert err.code == chd.CHANGE_REJECTED
    assert str(err) == 'Change of property "DELAY" rejected by client "delay-guard"'
    assert err.codes == (chd.CHANGE_REJECTED,)
    assert u1["DELAY"] == 0.5  # nothing installed


def test_exception_in_the_block_discards_the_edits(session, vpt, editor):
    told = []
    session.client("watcher", post=1, post_notify=told.append)
    u1 = vpt.find("/U1")
    with pytest.raises(KeyError):
        with editor.change() as c:
            c.set(u1, "DELAY", 0.7)
            raise KeyError("stop")
    assert told == [] and u1["DELAY"] == 0.5
    with editor.change() as c:  # no operation was left open
        c.set(u1, "DELAY", 0.8)
    assert u1["DELAY"] == 0.8


@pytest.mark.parametrize("value", [7, -3, 2.5, "fast corner", None, True])
def test_values_keep_their_python_type(session, vpt, editor, value):
    seen = []
    session.client("watcher", post=1, post_notify=lambda e: seen.append(e.new))
    u1 = vpt.find("/U1")
    with editor.change() as c:
        c.set(u1, "NOTE", value)
    expected = int(value) if isinstance(value, bool) else value
    assert seen == [expected]
    assert type(seen[0]) is type(expected)
    assert u1["NOTE"] == expected


@pytest.mark.parametrize("value", [0.102, 0.1, 1e-300, 5e-324, 1.7976931348623157e308, -0.0, 3.0])
def test_reals_keep_their_bits_and_print_in_their_shortest_text(session, vpt, editor, value):
    seen = []
    session.client("watcher", post=1, post_notify=seen.append)
    u1 = vpt.find("/U1")
    with editor.change() as c:
        c.set(u1, "DELAY", value)
    assert struct.pack("<d", u1["DELAY"]) == struct.pack("<d", value)
    shown = repr(seen[0]).rsplit(" -> ", 1)[1].rstrip(">")
    # Python's own shortest form, without the ".0" it adds to whole numbers.
    assert shown == repr(value).removesuffix(".0")
    assert struct.pack("<d", float(shown)) == struct.pack("<d", value)


@pytest.mark.parametrize("value", [[1], {"a": 1}, 2**70, b"bytes"])
def test_values_a_property_cannot_hold_are_refused(vpt, editor, value):
    with editor.change() as c:
        with pytest.raises(chd.Error) as info:
            c.set(vpt.find("/U1"), "DELAY", value)
        assert info.value.code == chd.BAD_VALUE
        c.set(vpt.find("/U1"), "DELAY", 0.6)  # the operation stays open after a refusal
    assert vpt.find("/U1")["DELAY"] == 0.6


def test_edits_the_library_refuses_raise_at_once(vpt, editor):
    with editor.change() as c:
        with pytest.raises(chd.Error) as info:
            c.set(vpt.find("/U2"), "LOCKED", 0)
        assert info.value.code == chd.FIXED_PROP
        c.discard()
        with pytest.raises(chd.Error) as info:
            c.set(vpt.find("/U1"), "DELAY", 1.0)
        assert info.value.code == chd.NO_CHANGE_OPEN
    # A commit with nothing queued is the library's refusal too.
    with pytest.raises(chd.Error) as info:
        with editor.change():
            pass
    assert info.value.code == chd.NOTHING_QUEUED
    with editor.change() as c:  # unless the fixed flag is overridden
        c.set(vpt.find("/U2"), "LOCKED", 0, override_fixed=True)
    assert vpt.find("/U2")["LOCKED"] == 0


def test_add_delete_and_parameters(session, vpt, editor):
    kinds = []
    session.client("watcher", post=1, post_notify=lambda e: kinds.append((e.kind, e.name, e.new)))
    u1 = vpt.find("/U1")
    with editor.change() as c:
        c.add(u1, "WIDTH", 4)
    assert u1["WIDTH"] == 4
    with editor.change() as c:
        c.delete(u1, "WIDTH")
    assert "WIDTH" not in u1
    with editor.change() as c:
        c.set_param("TEMP", 85.0)
    assert kinds == [(chd.ADD_PROP, "WIDTH", 4), (chd.DELETE_PROP, "WIDTH", None),
                     (chd.CHANGE_PARAM, "TEMP", 85.0)]
    assert vpt.params["TEMP"] == 85.0
    # A parameter edit rebuilds the tree: objects found before it are stale, found again by path.
    assert not u1.valid
    with pytest.raises(chd.Error) as info:
        u1["DELAY"]
    assert info.value.code == chd.STALE_OBJECT
    assert vpt.find("/U1")["DELAY"] == 0.5


def test_finding_objects_and_reading_properties(vpt):
    u1 = vpt.find("/U1")
    assert (u1.path, u1.name, u1.kind) == ("/U1", "U1", "instance")
    assert vpt.find("/N1").kind == "net"
    pin = vpt.find("/U1/Y")
    assert pin.kind == "pin" and pin.parent == u1
    assert vpt.root.kind == "root" and u1.parent == vpt.root
    assert vpt.find("/U9") is None
    assert vpt.find("/U1", kind="net") is None
    assert u1.props() == {"DELAY": 0.5, "NOTE": "first cell"}
    assert u1.get("MISSING") is None
    with pytest.raises(KeyError):
        u1["MISSING"]
    assert vpt.find("/U1") == u1 and hash(vpt.find("/U1")) == hash(u1)
    assert vpt.find("/U1").model.name == "CELL"


def test_a_malformed_path_raises(vpt):
    with pytest.raises(chd.Error):
        vpt.find("U1 no slash")
    with pytest.raises(chd.Error) as info:
        vpt.find("/U1", kind="wire")
    assert info.value.code == chd.BAD_ARGUMENT


def test_load_errors_carry_every_line(tmp_path):
    with pytest.raises(chd.Error) as info:
        chd.load_design("model A schematic\n  inst X part NOPE\nbogus line\n")
    err = info.value
    assert err.code == chd.TEXT_ERROR
    assert len(err.messages) == len(err.codes) >= 2
    assert all(m in str(err) for m in err.messages)
    with pytest.raises(chd.Error) as info:
        chd.load_design(file=str(tmp_path / "missing.dsn"))
    assert info.value.code == chd.TEXT_FILE_ERROR
    with pytest.raises(chd.Error):
        chd.load_design()


def test_a_design_file_loads(tmp_path):
    f = tmp_path / "d.dsn"
    f.write_text(DESIGN)
    assert chd.load_design(file=str(f)).find("/U1")["DELAY"] == 0.5


def test_an_object_of_another_viewpoint_is_refused(session, editor):
    other = chd.load_design(DESIGN)
    with editor.change() as c:
        with pytest.raises(chd.Error) as info:
            c.set(other.find("/U1"), "DELAY", 0.3)
        assert info.value.code == chd.BAD_ARGUMENT
        c.discard()
    with pytest.raises(chd.Error):
        editor.reload(objects=[other.find("/U1")])
    assert other.find("/U1")["DELAY"] == 0.5
