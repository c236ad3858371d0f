"""Installs what this checkout needs, and nothing that is already there.

    python3 scripts/install.py [--extras demo,ray] [--deps-only]

Requirements (the package's own and those of the named extras) that are already installed at a
version they accept are left alone; the missing ones are installed with one pip call. Then,
unless --deps-only, kestrel itself is installed from this checkout, but only when the installed
copy was not built from the same sources: a fingerprint of every file that goes into the package
is kept beside the build (build/installed.txt) with the installed library's path and time, so an
install made from another checkout in the meantime is noticed. A reinstall is incremental anyway
(the library's build folder outlives pip's runs); this saves pip's own minute of set-up.
"""

from __future__ import annotations

import argparse
import ast
import hashlib
import importlib.metadata
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

try:
    import tomllib  # Python 3.11 on
except ImportError:
    try:
        import tomli as tomllib
    except ImportError:
        tomllib = None

try:
    from packaging.requirements import Requirement
except ImportError:  # pip carries its own copy
    from pip._vendor.packaging.requirements import Requirement

ROOT = Path(__file__).resolve().parent.parent
STAMP = ROOT / "build" / "installed.txt"
# What the wheel is made of.
SOURCES = ("pyproject.toml", "CMakeLists.txt", "VERSION", "README.md", "core", "src", "kernels", "strategy", "python")


def project_table(text: str) -> dict[str, Any]:
    """The [project] table of pyproject.toml: by tomllib (or tomli) where there is one, else
    the two entries this script reads, ``dependencies`` and ``optional-dependencies``."""
    if tomllib is not None:
        return tomllib.loads(text)["project"]
    return _requirement_entries(text)


def _requirement_entries(text: str) -> dict[str, Any]:
    """``dependencies`` of [project] and each entry of [project.optional-dependencies], read
    from TOML without a TOML library: each value there is an array of strings in double quotes,
    which Python reads as a list once the comments are gone."""
    project: dict[str, Any] = {"optional-dependencies": {}}
    table, key, value = "", None, ""
    for line in text.splitlines():
        line = _without_comment(line).strip()
        if key is None:
            if line.startswith("["):
                table = line.strip("[] ")
                continue
            name, equals, rest = line.partition("=")
            name = name.strip().strip('"')
            wanted = (table == "project" and name == "dependencies") or table == "project.optional-dependencies"
            if not equals or not wanted:
                continue
            key, value = name, ""
            line = rest
        value += " " + line
        if value.count("[") == value.count("]"):
            entries = ast.literal_eval(value.strip())
            if table == "project":
                project["dependencies"] = entries
            else:
                project["optional-dependencies"][key] = entries
            key = None
    return project


def _without_comment(line: str) -> str:
    """The line up to a ``#`` outside a string."""
    quoted = False
    for i, char in enumerate(line):
        if char == '"':
            quoted = not quoted
        elif char == "#" and not quoted:
            return line[:i]
    return line


def requirements(extras: list[str]) -> list[Requirement]:
    project = project_table((ROOT / "pyproject.toml").read_text())
    wanted = list(project.get("dependencies", []))
    optional = project.get("optional-dependencies", {})
    for extra in extras:
        if extra not in optional:
            sys.exit(f"install.py: no extra {extra!r} in pyproject.toml (have: {', '.join(sorted(optional))})")
        wanted += optional[extra]
    return [Requirement(r) for r in wanted]


def satisfied(req: Requirement) -> bool:
    try:
        version = importlib.metadata.version(req.name)
    except importlib.metadata.PackageNotFoundError:
        return False
    if not req.specifier.contains(version, prereleases=True):
        return False
    # An extra of a requirement (ray[data]) brings packages of its own: check those too.
    for extra in req.extras:
        for dep in importlib.metadata.requires(req.name) or []:
            sub = Requirement(dep)
            if sub.marker is not None and sub.marker.evaluate({"extra": extra}) and not sub.marker.evaluate({"extra": ""}):
                if not satisfied(Requirement(str(sub).split(";")[0])):
                    return False
    return True


def fingerprint() -> str:
    digest = hashlib.sha256()
    for name in SOURCES:
        path = ROOT / name
        files = [path] if path.is_file() else sorted(p for p in path.rglob("*") if p.is_file() and "__pycache__" not in p.parts)
        for f in files:
            digest.update(str(f.relative_to(ROOT)).encode() + b"\0" + f.read_bytes() + b"\0")
    return digest.hexdigest()


def installed_library() -> str | None:
    """The installed library's path and modification time, or None when kestrel is not installed."""
    probe = "import importlib.util as u, os; s = u.find_spec('kestrel'); print(s.origin if s else '')"
    # From outside the checkout, with no PYTHONPATH, so that only an installed package is found.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, cwd="/", env=env).stdout.strip()
    if not out:
        return None
    library = Path(out).parent / "kestrel.abi3.so"
    return f"{library} {library.stat().st_mtime_ns}" if library.exists() else None


def pip(*args: str) -> None:
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--root-user-action=ignore", *args], check=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--extras", default="", help="comma-separated extras of pyproject.toml")
    parser.add_argument("--deps-only", action="store_true", help="install the requirements, not kestrel itself")
    args = parser.parse_args()
    extras = [e for e in args.extras.split(",") if e]

    missing = [str(r) for r in requirements(extras) if not satisfied(r)]
    if missing:
        print("installing:", " ".join(missing), flush=True)
        pip(*missing)
    if args.deps_only:
        return

    want = fingerprint()
    if STAMP.exists():
        stamp = json.loads(STAMP.read_text())
        if stamp.get("sources") == want and stamp.get("library") == installed_library():
            print("kestrel: the installed package is built from this checkout", flush=True)
            return
    print("kestrel: installing from this checkout", flush=True)
    pip("--no-deps", str(ROOT))
    STAMP.parent.mkdir(exist_ok=True)
    STAMP.write_text(json.dumps({"sources": want, "library": installed_library()}))


if __name__ == "__main__":
    main()
