"""Fixtures of the Python module's tests: the tutorial's design and a session over it."""
import os
import pathlib

import pytest

import chd

SOURCE_DIR = pathlib.Path(os.environ.get("CHD_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
CPU_BOARD = SOURCE_DIR / "examples" / "designs" / "cpu_board.dsn"
SMALL_NETLIST = SOURCE_DIR / "tests" / "import" / "fixtures" / "small.json"

# The design of the tutorial: one primitive instance with a DELAY; edits go to manager "edits".
DESIGN = """\
model CELL primitive
  pin A Y
model TOP schematic
  inst U1 prim CELL
  inst U2 prim CELL
  net N1 U1.Y U2.A
  prop U1 DELAY real 0.5
  prop U1 NOTE string "first cell"
  prop U2 LOCKED int 1 fixed
viewpoint first top TOP
  param TEMP real 25.0
ba edits
"""

# HALF is a schematic used twice: a reload of it reaches /H1 and /H2.
RELOAD_DESIGN = """\
model LEAF schematic
  pin A
model HALF schematic
  inst L1 model LEAF
model TOP schematic
  inst H1 model HALF
  inst H2 model HALF
viewpoint v top TOP
ba edits
"""


@pytest.fixture
def vpt():
    return chd.load_design(DESIGN)


@pytest.fixture
def session(vpt):
    s = chd.Session(vpt, name="test")
    yield s
    s.close()


@pytest.fixture
def editor(session):
    return session.client("editor")
