"""Keyword names cannot drift between the Python functions and the library: the library's table of
expressions (built with the keyword records it is checked against) lists each record's fields,
and every Python function must send exactly those, no more, no fewer. The decoder skips a key it
does not know and leaves an optional field it does not find empty, so a misspelt optional keyword
on either side would otherwise vanish without a word."""

from __future__ import annotations

import pytest

from conftest import EXPRESSIONS, TABLE
import kestrel
from kestrel import _plugin
from test_contract import CASES


def test_the_python_functions_are_the_tables_expressions():
    assert sorted(_plugin.REGISTERED) == sorted(EXPRESSIONS)
    assert sorted(_plugin.SENT_KEYWORDS) == sorted(EXPRESSIONS)
    assert sorted(kestrel.__all__) == sorted(["__version__", *EXPRESSIONS])
    # Each function lives in the module its family names.
    modules = {name: function.__module__ for name, function in _plugin.REGISTERED.items()}
    assert modules == {name: "kestrel." + TABLE[name]["family"] for name in EXPRESSIONS}


@pytest.fixture
def sent(monkeypatch):
    """The keyword dicts the functions hand to Polars, captured on their way."""
    calls = []
    real = _plugin.register_plugin_function

    def capture(**arguments):
        calls.append(arguments)
        return real(**arguments)

    monkeypatch.setattr(_plugin, "register_plugin_function", capture)
    return calls


@pytest.mark.parametrize("name", EXPRESSIONS)
def test_keywords_sent_are_the_records_fields(name, sent):
    fields = sorted(TABLE[name]["keywords"])
    # What the function's signature sends (a parameter may be sent under another name: lambda_)...
    assert sorted(_plugin.SENT_KEYWORDS[name]) == fields
    # ...and what a real call sends, hand-built keyword dicts included.
    CASES[name].build()
    assert [call["function_name"] for call in sent] == [name]
    assert sorted(sent[0]["kwargs"] or {}) == fields

