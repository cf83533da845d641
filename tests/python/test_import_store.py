"""Netlists imported from Python, designs in store files, and the store tools."""
import pytest

import chd
from conftest import DESIGN, SMALL_NETLIST


def test_an_imported_netlist_is_a_viewpoint_to_edit():
    vpt = chd.import_netlist(file=str(SMALL_NETLIST))
    summary = vpt.import_summary
    assert summary["top"] == "top" and summary["instances"] > 0
    lut = vpt.find("/lut")
    assert lut["MODE"] == "fast" and lut["INIT"] == 0xBEEF
    with chd.Session(vpt) as session:
        seen = []
        session.client("watcher", post=1, post_notify=lambda e: seen.append((e.path, e.new)))
        with session.client("editor").change() as c:
            c.set(vpt.find("/m1/u1"), "weight", 5)
        assert seen == [("/m1/u1", 5)]
        assert vpt.ba_managers[0].name == "edits"


def test_import_from_text_and_its_errors():
    text = SMALL_NETLIST.read_text()
    assert chd.import_netlist(text, top="mid").find("/u2") is not None
    with pytest.raises(chd.Error) as info:
        chd.import_netlist('{"modules": ')
    assert "JSON" in str(info.value) or info.value.messages
    with pytest.raises(chd.Error):
        chd.import_netlist(text, top="no_such_module")
    with pytest.raises(chd.Error):
        chd.import_netlist()


def test_a_design_saved_in_a_store_file_loads_again(tmp_path):
    store = str(tmp_path / "design.db")
    vpt = chd.load_design(DESIGN, store=store)
    path = vpt.path
    with chd.Session(vpt) as session:
        editor = session.client("editor")
        with editor.change() as c:
            c.set(vpt.find("/U1"), "DELAY", 0.25)
        editor.save()
    del vpt
    again = chd.load_design(store=store, path=path)
    assert again.find("/U1")["DELAY"] == 0.25
    with pytest.raises(chd.Error):
        chd.load_design(store=store, path="/design/nothing")


def test_the_store_tools_list_and_check_a_store_file(tmp_path):
    store = str(tmp_path / "design.db")
    vpt = chd.load_design(DESIGN, store=store)
    entries = chd.store_entries(store)
    paths = {e["path"] for e in entries}
    assert vpt.path in paths and all(e["sound"] for e in entries)
    assert chd.store_check(store) == []
    assert isinstance(chd.store_locks(store), list)
    with pytest.raises(chd.Error):
        chd.store_salvage(store, "/not/stored")


@pytest.mark.parametrize("content", [None, b"this is not a store file at all, just text\n"])
def test_what_is_not_a_store_file_is_refused(tmp_path, content):
    f = tmp_path / "x.db"
    if content is not None:
        f.write_bytes(content)
    for tool in (chd.store_entries, chd.store_check, chd.store_locks):
        with pytest.raises(chd.Error):
            tool(str(f))
    if content is not None:
        assert f.read_bytes() == content  # left as it was
