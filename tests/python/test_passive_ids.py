"""Passive ids: built, written to bytes, read back and resolved."""
import pytest

import chd
from conftest import CPU_BOARD


@pytest.fixture
def board():
    return chd.load_design(file=str(CPU_BOARD))


@pytest.mark.parametrize("path, kind", [("/CORE/ALU/FA0/I$3", "instance"), ("/J1/P$2", "pin"),
                                        ("/CORE/RA", "instance"), ("/CLK1/U1", "instance")])
def test_an_id_written_and_read_resolves_to_the_same_object(board, path, kind):
    obj = board.find(path)
    assert obj is not None
    pid = obj.passive_id()
    assert (pid.path, pid.kind) == (path, kind)
    again = chd.PassiveId.from_bytes(pid.to_bytes())
    assert (again.path, again.kind) == (path, kind)
    with chd.Session(board) as session:
        assert session.resolve(again) == obj


def test_another_load_resolves_named_paths_and_refuses_generated_names(board):
    named = board.find("/CORE/ALU/FA1").passive_id().to_bytes()
    generated = board.find("/CORE/ALU/FA1/I$2").passive_id().to_bytes()
    other = chd.load_design(file=str(CPU_BOARD))
    with chd.Session(other) as session:
        found = session.resolve(chd.PassiveId.from_bytes(named))
        assert found is not None and found.path == "/CORE/ALU/FA1"
        # Its models have other uids: a generated name may stand for another object there.
        assert session.resolve(chd.PassiveId.from_bytes(generated)) is None
        with pytest.raises(chd.Error) as info:
            session.resolve(chd.PassiveId.from_bytes(generated), strict=True)
        assert info.value.code == chd.PASSIVE_ID_STALE


def test_an_id_of_an_object_that_is_gone_resolves_to_none(board):
    pid = board.find("/CORE/RA").passive_id()
    other = chd.load_design("model T schematic\nviewpoint v top T\n")
    with chd.Session(other) as session:
        assert session.resolve(pid) is None
        assert session.resolve(pid, strict=True) is None  # gone, not refused: no reason to give


def test_bytes_that_are_no_id_are_refused(board):
    data = board.find("/CORE/ALU/FA0/I$3").passive_id().to_bytes()
    for bad in (b"", data[:-1], data[:5], b"\x00" * 12, data + b"x"):
        with pytest.raises(chd.Error) as info:
            chd.PassiveId.from_bytes(bad)
        assert info.value.code == chd.BAD_BYTES
