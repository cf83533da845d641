"""chd.trace: every operation of a with block leaves its events in a trace file."""
import json

import pytest

import chd


def events(path):
    return json.loads(path.read_text())["traceEvents"]


def test_a_traced_change_leaves_its_phases_and_the_process_name(tmp_path, session, vpt, editor):
    out = tmp_path / "ops.json"
    session.client("watcher", post=1, post_notify=lambda e: None)
    with chd.trace(str(out), process_name="py-checker") as t:
        assert chd.trace_running() and t.path == str(out)
        with editor.change() as c:
            c.set(vpt.find("/U1"), "DELAY", 0.4)
        chd.trace_flush()
        assert events(out)  # valid JSON while the trace goes on
    assert not chd.trace_running()
    all_events = events(out)
    names = {e.get("name") for e in all_events}
    assert any(e.get("ph") == "X" for e in all_events)
    assert any("watcher" in (n or "") for n in names)
    assert any(e.get("ph") == "M" and e.get("args", {}).get("name") == "py-checker"
               for e in all_events)


def test_the_trace_stops_when_the_block_raises(tmp_path):
    with pytest.raises(KeyError):
        with chd.trace(str(tmp_path / "t.json")):
            raise KeyError("inside")
    assert not chd.trace_running()
    chd.trace_stop()  # nothing runs: nothing happens


def test_a_second_trace_in_one_process_is_refused(tmp_path):
    chd.trace_start(str(tmp_path / "a.json"))
    try:
        with pytest.raises(chd.Error) as info:
            with chd.trace(str(tmp_path / "b.json")):
                pass
        assert chd.TRACE_RUNNING in info.value.codes
        assert chd.trace_running()  # the refused block left the first trace alone
    finally:
        chd.trace_stop()


@pytest.mark.parametrize("content, code", [
    (b"this is not a trace\n", chd.TRACE_NOT_A_TRACE),
    (None, chd.TRACE_OPEN_FAILED),  # a directory that does not exist
])
def test_a_file_that_cannot_hold_a_trace_is_refused_and_left_alone(tmp_path, content, code):
    path = tmp_path / "notes.txt" if content is not None else tmp_path / "no" / "such" / "t.json"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(chd.Error) as info:
        chd.trace_start(str(path))
    assert code in info.value.codes
    assert not chd.trace_running()
    if content is not None:
        assert path.read_bytes() == content


def test_a_trace_needs_a_file():
    with pytest.raises(chd.Error) as info:
        chd.trace("")
    assert info.value.code == chd.BAD_ARGUMENT
