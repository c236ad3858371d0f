"""The package's modules import one another one way, and only the Ray entry points load the Ray
module: the backtest command, the tear sheet and the pipelines run where Ray is not installed, and
``python -m kestrel.scale`` does not find its module loaded twice."""

from __future__ import annotations

import ast
import subprocess
import sys
from pathlib import Path
from typing import Dict, Set

import kestrel

PACKAGE = Path(kestrel.__file__).resolve().parent
MODULES = sorted(p.stem for p in PACKAGE.glob("*.py") if p.stem != "__init__")


def _imports(path: Path) -> Set[str]:
    """The package's modules that ``path`` imports, at its top or inside a function: an import
    deferred into a function body is still a dependency, only a later one."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom) and node.level:
            if node.module:
                found.add(node.module.split(".")[0])
            else:  # from . import stats
                found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("kestrel."):
            found.add(node.module.split(".")[1])
        elif isinstance(node, ast.Import):
            found.update(a.name.split(".")[1] for a in node.names if a.name.startswith("kestrel."))
    return found & set(MODULES)


def test_the_modules_import_one_another_without_a_cycle():
    graph: Dict[str, Set[str]] = {name: _imports(PACKAGE / f"{name}.py") - {name} for name in MODULES}
    # Guards the walk against finding nothing: strategies <- sweeps <- pipeline <- backtest, scale.
    assert {"strategies", "sweeps"} <= graph["pipeline"] and "pipeline" in graph["backtest"] & graph["scale"], graph
    assert [name for name, used in graph.items() if "scale" in used] == []
    done: Set[str] = set()

    def visit(name: str, path: tuple) -> None:
        assert name not in path, f"import cycle: {' -> '.join((*path, name))}"
        if name not in done:
            for used in sorted(graph[name]):
                visit(used, (*path, name))
            done.add(name)

    for name in MODULES:
        visit(name, ())


def test_no_function_of_the_package_shadows_a_module():
    # kestrel.sweep and kestrel.report are functions; their modules are kestrel.sweeps and
    # kestrel.tear_sheet, each reachable as an attribute of the package once imported.
    shadowed = [name for name in MODULES if hasattr(kestrel, name) and not isinstance(getattr(kestrel, name), type(kestrel))]
    assert shadowed == []


def test_nothing_but_its_own_entry_point_loads_the_ray_module():
    # One fresh interpreter: every other module imported, then the Ray module, which needs Ray
    # only when it runs.
    others = [f"kestrel.{name}" for name in MODULES if name not in ("scale", "__main__")]
    code = (
        "import importlib, sys\n"
        f"for name in {['kestrel', *others]!r}:\n"
        "    importlib.import_module(name)\n"
        "print(sorted(m for m in sys.modules if m == 'kestrel.scale' or m.split('.')[0] == 'ray'))\n"
        "import kestrel.scale\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] == 'ray'))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout == "[]\n[]\n", done.stdout + done.stderr
