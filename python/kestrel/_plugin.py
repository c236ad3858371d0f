"""Plumbing shared by every expression: locating the library, checking keywords, registering a call.

An expression is one typed, documented function decorated with :func:`expression`. Its
parameters are the plugin's inputs (named in ``inputs``) and its keywords (all the others). The
decorator binds a call, converts NumPy scalars to the plain values they stand for, checks each
keyword against the checks in its ``Annotated`` type, and sends every keyword (None for an absent
one) under its own parameter name, so no keyword name is written twice by hand::

    @expression("rolling_zscore", inputs=("expr",))
    def rolling_zscore(expr: IntoExpr, window: Annotated[int, Int(min=1)], ...) -> pl.Expr:
        \"\"\"docs\"\"\"

The function's body runs after the checks; it may check more (and raise), or return a finished
expression of its own for a call the decorator cannot describe.
"""

from __future__ import annotations

import functools
import inspect
import math
import numbers
import typing
from pathlib import Path
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union

import polars as pl
from polars.plugins import register_plugin_function

IntoExpr = Union[pl.Expr, str]

LIBRARY = Path(__file__).parent / "kestrel.abi3.so"

# Every expression function, by name, in the order they were defined.
REGISTERED: Dict[str, Callable[..., pl.Expr]] = {}

# The keyword names each plugin expression is sent, by expression name: the tests hold them
# against the library's own table of expressions (the module attribute ``EXPRESSIONS``).
SENT_KEYWORDS: Dict[str, Tuple[str, ...]] = {}


def to_expr(value: IntoExpr) -> pl.Expr:
    """A column name becomes ``pl.col(name)``; an expression is used as it is."""
    if isinstance(value, str):
        return pl.col(value)
    if isinstance(value, pl.Expr):
        return value
    raise TypeError(f"expected a column name or a polars expression, got {type(value).__name__}")


def call(
    name: str,
    args: Sequence[IntoExpr],
    kwargs: dict[str, Any] | None = None,
    *,
    changes_length: bool = False,
    returns_scalar: bool = False,
) -> pl.Expr:
    """Builds the expression that calls the plugin function ``name``.

    Every keyword of an expression is always sent (None for an absent optional one), so the
    pickled record is never empty: the host sends no bytes at all for an empty dict.
    """
    return register_plugin_function(
        plugin_path=LIBRARY,
        function_name=name,
        args=[to_expr(a) for a in args],
        kwargs=kwargs,
        is_elementwise=False,
        changes_length=changes_length,
        returns_scalar=returns_scalar,
    )


# ---------------------------------------------------------------------------------------------
# Keyword values


def plain(value: Any) -> Any:
    """A NumPy scalar as the plain Python value it stands for (an integral NumPy integer as int,
    a NumPy float as float, ``np.bool_`` as bool); sequences element by element."""
    module = type(value).__module__
    if module == "numpy" or module.startswith("numpy."):
        if hasattr(value, "dtype") and getattr(value, "shape", None) == ():
            kind = value.dtype.kind
            if kind == "b":
                return bool(value)
            if kind in "iu":
                return int(value)
            if kind == "f":
                return float(value)
        if hasattr(value, "tolist"):
            return plain(value.tolist())
    if isinstance(value, tuple):
        return tuple(plain(v) for v in value)
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


_PLAIN_SCALARS = (type(None), bool, int, float, str)


def _is_plain(value: Any) -> bool:
    """Whether a keyword value is made of Python scalars and tuples or lists of them only, so that
    its checks depend on nothing but its text (a column expression is not)."""
    if type(value) in _PLAIN_SCALARS:
        return True
    return type(value) in (tuple, list) and all(_is_plain(v) for v in value)


def _plain_key(value: Any) -> str:
    # repr keeps apart what == does not: 1, 1.0 and True; (1, 2) and [1, 2].
    return repr(value)


def _shown(value: Any) -> str:
    return f"{type(value).__name__} {value!r}"


class Check:
    """A check of one keyword value: returns the value to send, or raises TypeError/ValueError
    naming the keyword, what it got and what it accepts."""

    optional = False

    def __call__(self, name: str, value: Any) -> Any:
        if value is None:
            if self.optional:
                return None
            raise TypeError(f"{name} is required, got None")
        return self.check(name, value)

    def check(self, name: str, value: Any) -> Any:  # pragma: no cover - overridden
        raise NotImplementedError


def _range_text(low: Any, high: Any) -> str:
    if low is not None and high is not None:
        return f"between {low} and {high}"
    return f">= {low}" if low is not None else f"<= {high}"


# Integers the keyword decoder reads: a larger one fails the whole query, whatever the keyword.
INT64 = (-(2**63), 2**63 - 1)


class Int(Check):
    """An integer (not a bool, not a float), optionally within ``[min, max]``, and always within
    the signed 64-bit range."""

    def __init__(self, min: Optional[int] = None, max: Optional[int] = None, *, optional: bool = False):
        self.min, self.max, self.optional = min, max, optional

    def check(self, name: str, value: Any) -> Any:
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise TypeError(f"{name} must be an integer, got {_shown(value)}")
        value = int(value)
        if (self.min is not None and value < self.min) or (self.max is not None and value > self.max):
            raise ValueError(f"{name} must be {_range_text(self.min, self.max)}, got {value}")
        if not INT64[0] <= value <= INT64[1]:
            low = INT64[0] if self.min is None else self.min
            raise ValueError(f"{name} must be {_range_text(low, INT64[1])}, got {value}")
        return value


class Float(Check):
    """A real number (an int is taken as the float it equals), optionally within ``[min, max]``
    or above ``gt``, and optionally finite (``allow_nan`` then still lets NaN through, for a
    keyword where NaN has a meaning of its own)."""

    def __init__(
        self,
        min: Optional[float] = None,
        max: Optional[float] = None,
        *,
        gt: Optional[float] = None,
        finite: bool = False,
        allow_nan: bool = False,
        optional: bool = False,
    ):
        self.min, self.max, self.gt, self.optional = min, max, gt, optional
        self.finite, self.allow_nan = finite, allow_nan

    def check(self, name: str, value: Any) -> Any:
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"{name} must be a number, got {_shown(value)}")
        value = float(value)
        if math.isnan(value) and self.allow_nan:
            return value
        if self.finite and not math.isfinite(value):
            raise ValueError(f"{name} must be finite{' or NaN' if self.allow_nan else ''}, got {value}")
        if self.gt is not None and not value > self.gt:
            raise ValueError(f"{name} must be > {self.gt}, got {value}")
        if (self.min is not None and not value >= self.min) or (self.max is not None and not value <= self.max):
            raise ValueError(f"{name} must be {_range_text(self.min, self.max)}, got {value}")
        return value


class Bool(Check):
    """True or False."""

    def __init__(self, *, optional: bool = False):
        self.optional = optional

    def check(self, name: str, value: Any) -> Any:
        if not isinstance(value, bool):
            raise TypeError(f"{name} must be True or False, got {_shown(value)}")
        return value


class Choice(Check):
    """One of a set of names, compared without regard to case."""

    def __init__(self, *names: str, optional: bool = False):
        self.names, self.optional = names, optional

    def check(self, name: str, value: Any) -> Any:
        if not isinstance(value, str) or value.lower() not in self.names:
            accepted = ", ".join(repr(n) for n in self.names)
            raise ValueError(f"{name} must be one of {accepted}, got {value!r}")
        return value


class TupleOf(Check):
    """A sequence of a fixed length whose elements pass the given checks; sent as a tuple."""

    def __init__(self, *elements: Check, labels: Sequence[str] = (), optional: bool = False):
        self.elements, self.labels, self.optional = elements, tuple(labels), optional

    def check(self, name: str, value: Any) -> Any:
        if isinstance(value, (str, bytes)) or not isinstance(value, (tuple, list)):
            raise TypeError(f"{name} must be a tuple of {len(self.elements)} values, got {_shown(value)}")
        if len(value) != len(self.elements):
            raise ValueError(f"{name} must hold {len(self.elements)} values, got {len(value)}: {tuple(value)!r}")
        out = []
        for k, (check, item) in enumerate(zip(self.elements, value)):
            label = f"{name}[{k}]" + (f" ({self.labels[k]})" if k < len(self.labels) else "")
            out.append(check(label, item))
        return tuple(out)


class ListOf(Check):
    """A sequence of any length whose elements pass one check; sent as a list."""

    def __init__(self, element: Check, *, min_len: int = 0, optional: bool = False):
        self.element, self.min_len, self.optional = element, min_len, optional

    def check(self, name: str, value: Any) -> Any:
        if isinstance(value, (str, bytes)) or not isinstance(value, (tuple, list)):
            raise TypeError(f"{name} must be a sequence, got {_shown(value)}")
        if len(value) < self.min_len:
            raise ValueError(f"{name} must hold at least {self.min_len} values, got {len(value)}")
        return [self.element(f"{name}[{k}]", item) for k, item in enumerate(value)]


# ---------------------------------------------------------------------------------------------
# Expression functions


def _checks_of(annotation: Any) -> list[Check]:
    # Before 3.11, get_type_hints wraps the hint of a parameter that defaults to None in
    # Optional[...], which hides the Annotated checks inside it.
    if typing.get_origin(annotation) is Union:
        return [c for a in typing.get_args(annotation) for c in _checks_of(a)]
    return [m for m in getattr(annotation, "__metadata__", ()) if isinstance(m, Check)]


# Short names for the classes a signature shows, as a Polars user writes them.
_CLASS_NAMES = {pl.Expr: "pl.Expr", pl.Series: "pl.Series", type(None): "None"}


def readable(hint: Any) -> str:
    """A type as a reader writes it: the checks of an ``Annotated`` type dropped (the docstring
    states them), aliases spelt out, unions joined with ``|``. ``help()`` shows the alias names a
    module used (``Flag``, ``Signal``...) otherwise, which say nothing about what to pass."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if origin is typing.Annotated:
        return readable(args[0])
    if origin is Union:
        return " | ".join(readable(a) for a in args)
    if origin is typing.Literal:
        return f"Literal[{', '.join(repr(a) for a in args)}]"
    if origin is not None:
        name = getattr(origin, "__name__", None) or repr(origin)
        return f"{name}[{', '.join(readable(a) for a in args)}]" if args else name
    if hint in _CLASS_NAMES:
        return _CLASS_NAMES[hint]
    if isinstance(hint, type):
        return hint.__name__
    return inspect.formatannotation(hint)


class _Shown:
    """An annotation that a signature prints as the given text, without quotes."""

    def __init__(self, text: str):
        self.text = text

    def __repr__(self) -> str:
        return self.text


def readable_signature(signature: inspect.Signature, hints: Dict[str, Any]) -> inspect.Signature:
    """The signature ``help()`` and ``inspect.signature`` show: the same parameters and defaults,
    each annotation written out by :func:`readable`."""
    parameters = [
        p.replace(annotation=_Shown(readable(hints[p.name]))) if p.name in hints else p
        for p in signature.parameters.values()
    ]
    returns = _Shown(readable(hints["return"])) if "return" in hints else signature.return_annotation
    return signature.replace(parameters=parameters, return_annotation=returns)


def expression(
    name: str,
    *,
    inputs: Tuple[str, ...],
    rename: Optional[Dict[str, str]] = None,
    changes_length: bool = False,
    returns_scalar: bool = False,
) -> Callable[[Callable[..., Any]], Callable[..., pl.Expr]]:
    """Makes a typed function the Python face of the plugin expression ``name``.

    ``inputs`` names the parameters that are columns, in the order the plugin takes them: None
    leaves an optional column out, and a sequence (the four strategy filters) is passed on as its
    elements. Every other parameter is a keyword, sent under its own name (or ``rename[name]``).
    """

    def wrap(fn: Callable[..., Any]) -> Callable[..., pl.Expr]:
        signature = inspect.signature(fn)
        hints = typing.get_type_hints(fn, include_extras=True)
        keywords = [p for p in signature.parameters if p not in inputs]
        checks = {p: _checks_of(hints.get(p)) for p in keywords}
        sent_as = {p: (rename or {}).get(p, p) for p in keywords}

        def check_bound(bound: inspect.BoundArguments, seen: Dict[Tuple[str, str], Any]) -> None:
            """Replaces each keyword of a bound call by its checked value; a plain value's
            result is kept in (and taken from) ``seen``."""
            for p in keywords:
                raw = bound.arguments[p]
                key = (p, _plain_key(raw)) if _is_plain(raw) else None
                if key is not None and key in seen:
                    bound.arguments[p] = seen[key]
                    continue
                value = plain(raw)
                for check in checks[p]:
                    value = check(p, value)
                bound.arguments[p] = value
                if key is not None:
                    seen[key] = value

        @functools.wraps(fn)
        def build(*args: Any, **kwargs: Any) -> pl.Expr:
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            check_bound(bound, {})
            values = {p: bound.arguments[p] for p in keywords}
            own = fn(*bound.args, **bound.kwargs)
            if own is not None:
                return own
            columns: list[IntoExpr] = []
            for p in inputs:
                value = bound.arguments[p]
                if value is None:
                    continue
                if isinstance(value, (tuple, list)):
                    columns.extend(value)
                else:
                    columns.append(value)
            return call(
                name,
                columns,
                {sent_as[p]: values[p] for p in keywords} or None,
                changes_length=changes_length,
                returns_scalar=returns_scalar,
            )

        build.__signature__ = readable_signature(signature, hints)  # type: ignore[attr-defined]
        REGISTERED[fn.__name__] = build
        SENT_KEYWORDS[name] = tuple(sent_as[p] for p in keywords)
        return build

    return wrap
