"""Status queues and the timing transcript from Python."""
import pytest

import chd


def rejected_error(session, vpt):
    session.client("guard", verify=lambda e: False)
    with pytest.raises(chd.Error) as info:
        with session.client("editor").change() as c:
            c.set(vpt.find("/U1"), "DELAY", 0.3)
    return info.value


def test_deposited_errors_are_read_back_and_cleared(session, vpt):
    err = rejected_error(session, vpt)
    tool, other = session.client("tool"), session.client("other")
    assert tool.status_queue() == []
    tool.add_status(err)
    other.add_status(err)
    read = tool.status_queue()
    assert [e.codes for e in read] == [err.codes, err.codes]
    assert str(read[0]) == str(err) and isinstance(read[0], chd.Error)
    tool.add_status(read[0])  # a read error deposits again
    assert len(other.status_queue()) == 3
    tool.clear_status_queue()
    assert tool.status_queue() == []


def test_only_the_librarys_errors_are_deposited(session):
    tool = session.client("tool")
    for bad in (chd.Error("made by hand"), ValueError("x"), "text"):
        with pytest.raises(chd.Error) as info:
            tool.add_status(bad)
        assert info.value.code == chd.BAD_ARGUMENT


def test_the_timing_transcript_is_written_while_timing_is_on(session, vpt, editor, capfd):
    assert not session.timing
    session.timing = True
    with editor.change() as c:
        c.set(vpt.find("/U1"), "DELAY", 0.3)
    on = capfd.readouterr().out
    session.timing = False
    with editor.change() as c:
        c.set(vpt.find("/U1"), "DELAY", 0.4)
    assert on.strip() and capfd.readouterr().out == ""
