"""The module as a package: its stubs, its help, its constants."""
import ast
import pathlib

import chd
from chd import _chd


def stub_names(tree):
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {n.name if isinstance(n, ast.FunctionDef) else n.target.id
                                for n in node.body
                                if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = set()
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = set()
    return names


def test_the_stubs_name_everything_the_module_has():
    stub = pathlib.Path(chd.__file__).with_name("_chd.pyi")
    names = stub_names(ast.parse(stub.read_text()))
    public = {n for n in dir(_chd) if not n.startswith("_")} | {"__version__"}
    assert public - set(names) == set(), "missing from the stubs"
    assert set(names) - public - {"Value"} == set(), "in the stubs only"
    for cls, members in names.items():
        obj = getattr(_chd, cls, None)
        if isinstance(obj, type) and not issubclass(obj, Exception):
            # The records are named tuples: tuple's own methods are not theirs to list.
            inherited = set(dir(tuple)) if issubclass(obj, tuple) else set()
            have = {m for m in dir(obj) if not m.startswith("_")} - inherited
            assert have - members == set(), cls + " members missing from the stubs"


def test_help_of_a_session_says_how_to_use_it():
    doc = chd.Session.__doc__ + chd.Session.client.__doc__
    for word in ("client(", "change()", "verify", "post_notify", "chd.Veto", "connect"):
        assert word in doc


def test_codes_read_as_the_librarys_texts():
    assert "rejected by client" in chd.status_text(chd.CHANGE_REJECTED)
    assert len({chd.CHANGE_REJECTED, chd.CALLBACK_FAILED, chd.VETOED, chd.CLOSED}) == 4
    assert issubclass(chd.Error, Exception) and not issubclass(chd.Veto, chd.Error)


def test_the_guides_first_script_runs(capsys):
    from conftest import SOURCE_DIR
    guide = (SOURCE_DIR / "docs" / "python.md").read_text()
    start = guide.index("```python", guide.index("## A first script")) + len("```python")
    code = guide[start:guide.index("```", start)]
    exec(compile(code, "docs/python.md", "exec"), {})
    out = capsys.readouterr().out
    assert "/U1 DELAY 0.5 0.45" in out
    assert 'Change of property "DELAY" rejected by client "delay-guard"' in out
