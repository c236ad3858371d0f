"""Every expression's docstring teaches by an example that runs and prints what it says, and
``help()`` shows the types to pass, not the names of the aliases that carry the checks."""

from __future__ import annotations

import doctest
import inspect
import pydoc
import re
import sys
import typing

import pytest

import kestrel
from kestrel import _plugin, stats

# The expressions, and the statistics (plain Polars expressions, not registered as plugins).
DOCUMENTED = {**_plugin.REGISTERED, **{f"stats.{name}": getattr(stats, name) for name in stats.__all__}}


@pytest.mark.parametrize("name", DOCUMENTED)
def test_docstring_example_runs_and_prints_what_it_says(name):
    function = DOCUMENTED[name]
    # Empty globals: an example imports what it uses, so it can be pasted as it stands.
    test = doctest.DocTestParser().get_doctest(function.__doc__ or "", {}, name, None, 0)
    assert any(example.want for example in test.examples), f"{name}: no example with printed output"
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    report: list[str] = []
    result = runner.run(test, out=report.append)
    assert result.failed == 0, "".join(report)


def _aliases() -> set[str]:
    """Module-level names in the package bound to a typing construct (``Flag``, ``Signal``,
    ``SizedBandParams``, ``IntoExpr``...): none of them means anything to a reader of help()."""
    names = set()
    for module_name, module in list(sys.modules.items()):
        if module_name.startswith("kestrel.") and module is not None:
            for attr, value in vars(module).items():
                # typing's own generics (Sequence, Tuple...) read as what they are.
                if not hasattr(typing, attr) and typing.get_origin(value) is not None:
                    names.add(attr)
    return names


def test_the_aliases_are_found():
    # Guards the next test against passing vacuously.
    assert {"Flag", "Signal", "SizedBandParams", "IntoExpr", "MinPeriods"} <= _aliases()


@pytest.mark.parametrize("name", DOCUMENTED)
def test_help_shows_readable_types(name):
    function = DOCUMENTED[name]
    shown = str(inspect.signature(function))
    words = set(re.findall(r"[A-Za-z_]\w*", shown))
    assert not words & (_aliases() | {"Annotated", "Optional", "Union"}), shown
    # A string annotation (postponed evaluation) prints as a quoted alias name.
    signature = inspect.signature(function)
    annotations = [p.annotation for p in signature.parameters.values()] + [signature.return_annotation]
    assert not any(isinstance(a, str) for a in annotations), shown
    # What help() prints (from Python 3.13 a long signature one parameter a line).
    assert "".join(shown.split()) in "".join(pydoc.render_doc(function, renderer=pydoc.plaintext).split())


BANDS = {
    "boll": dict(params=(3, 1.0, 0.5, None), delay_open=False, zscore=True),
    "auto_boll": dict(params=(3, 1.0, 0.5), delay_open=False),
    "delay_boll": dict(params=(3, 1.0, 0.2, 0.5, None)),
    "auto_tangqian": dict(params=(3, 1.0, 0.5)),
}


@pytest.mark.parametrize("name", BANDS)
def test_signals_default_to_long_short_flat_and_are_still_sent(name, monkeypatch):
    sent = []
    real = _plugin.register_plugin_function
    monkeypatch.setattr(_plugin, "register_plugin_function", lambda **a: sent.append(a["kwargs"]) or real(**a))
    getattr(kestrel, name)("x", **BANDS[name])
    assert {k: sent[0][k] for k in ("long_signal", "short_signal", "close_signal")} == {
        "long_signal": 1.0, "short_signal": -1.0, "close_signal": 0.0}
