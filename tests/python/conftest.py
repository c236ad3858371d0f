"""Shared fixtures: the plugin library loaded through ctypes, standing in for the host.

The host hands columns over as ExportedSeries records wrapping Arrow C Data Interface records;
here pyarrow exports the schema and each chunk, and a small Python-side record plays the host's
wrapping (its release callback only counts and releases the schema, as the host's does).
"""

from __future__ import annotations

import ctypes
import pickle
from pathlib import Path
from typing import Any, Sequence

import pyarrow as pa
import pytest


def __getattr__(name: str) -> Any:
    """The library's table of expressions, read on first use: ``TABLE`` maps each expression to
    its family, output and keyword names, ``EXPRESSIONS`` is its names in order. Read lazily, so
    that a subprocess using this file's ctypes host never loads the module itself."""
    if name in ("TABLE", "EXPRESSIONS"):
        from kestrel.kestrel import EXPRESSIONS as table

        return table if name == "TABLE" else tuple(table)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class ArrowSchema(ctypes.Structure):
    _fields_ = [
        ("format", ctypes.c_char_p),
        ("name", ctypes.c_char_p),
        ("metadata", ctypes.c_char_p),
        ("flags", ctypes.c_int64),
        ("n_children", ctypes.c_int64),
        ("children", ctypes.c_void_p),
        ("dictionary", ctypes.c_void_p),
        ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


class ArrowArray(ctypes.Structure):
    _fields_ = [
        ("length", ctypes.c_int64),
        ("null_count", ctypes.c_int64),
        ("offset", ctypes.c_int64),
        ("n_buffers", ctypes.c_int64),
        ("n_children", ctypes.c_int64),
        ("buffers", ctypes.c_void_p),
        ("children", ctypes.c_void_p),
        ("dictionary", ctypes.c_void_p),
        ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


class ExportedSeries(ctypes.Structure):
    _fields_ = [
        ("schema", ctypes.POINTER(ArrowSchema)),
        ("arrays", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
        ("array_count", ctypes.c_uint64),
        ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


assert ctypes.sizeof(ArrowSchema) == 72
assert ctypes.sizeof(ArrowArray) == 80
assert ctypes.sizeof(ExportedSeries) == 40

SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
SERIES_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ExportedSeries))


def release_schema(schema: ArrowSchema) -> None:
    if schema.release:
        SCHEMA_RELEASE(schema.release)(ctypes.byref(schema))


def release_array(array: ArrowArray) -> None:
    if array.release:
        ARRAY_RELEASE(array.release)(ctypes.byref(array))


class HostSeries:
    """One column as the host hands it over: pyarrow exports the field and every chunk."""

    def __init__(self, data: pa.Array | pa.ChunkedArray, name: str = "x") -> None:
        chunks = data.chunks if isinstance(data, pa.ChunkedArray) else [data]
        self.schema = ArrowSchema()
        pa.field(name, data.type)._export_to_c(ctypes.addressof(self.schema))
        self.arrays = [ArrowArray() for _ in chunks]
        for chunk, array in zip(chunks, self.arrays):
            chunk._export_to_c(ctypes.addressof(array))
        self.pointers = (ctypes.POINTER(ArrowArray) * len(chunks))(*(ctypes.pointer(a) for a in self.arrays))
        self.releases = 0
        self._callback = SERIES_RELEASE(self._release)
        self.record = ExportedSeries(
            ctypes.pointer(self.schema),
            ctypes.cast(self.pointers, ctypes.POINTER(ctypes.POINTER(ArrowArray))) if chunks else None,
            len(chunks),
            ctypes.cast(self._callback, ctypes.c_void_p),
            None,
        )

    def _release(self, record: Any) -> None:
        # The host's wrapping only: the arrays belong to whoever moved them out.
        self.releases += 1
        release_schema(self.schema)
        record.contents.release = None

    def close(self) -> None:
        """Frees whatever the plugin did not take."""
        for array in self.arrays:
            release_array(array)
        release_schema(self.schema)


def series_array(columns: Sequence[HostSeries]) -> Any:
    """A contiguous input list (40-byte stride), as the evaluation exports take it."""
    return (ExportedSeries * len(columns))(*(c.record for c in columns))


def take_result(slot: ExportedSeries) -> tuple[str, pa.ChunkedArray]:
    """What the host does with a result: read the field, move every chunk out, release the record."""
    assert slot.release, "the slot holds no record"
    field = pa.Field._import_from_c(ctypes.addressof(slot.schema.contents))
    chunks = [
        pa.Array._import_from_c(ctypes.addressof(slot.arrays[i].contents), field.type)
        for i in range(slot.array_count)
    ]
    SERIES_RELEASE(slot.release)(ctypes.byref(slot))
    return field.name, pa.chunked_array(chunks, type=field.type)


def pickled(kwargs: dict[str, Any]) -> bytes:
    """Keyword arguments as the host sends them."""
    return pickle.dumps(kwargs, protocol=5)


class Plugin:
    """The library's exports with their C signatures."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.lib = ctypes.CDLL(str(path))
        self.lib._polars_plugin_get_version.restype = ctypes.c_uint32
        self.lib._polars_plugin_get_version.argtypes = []
        self.lib._polars_plugin_get_last_error_message.restype = ctypes.c_char_p
        self.lib._polars_plugin_get_last_error_message.argtypes = []

    def evaluation(self, name: str) -> Any:
        fn = getattr(self.lib, f"_polars_plugin_{name}")
        fn.restype = None
        fn.argtypes = [
            ctypes.POINTER(ExportedSeries), ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
            ctypes.POINTER(ExportedSeries),
        ]
        return fn

    def field(self, name: str) -> Any:
        fn = getattr(self.lib, f"_polars_plugin_field_{name}")
        fn.restype = None
        fn.argtypes = [ctypes.POINTER(ArrowSchema), ctypes.c_size_t, ctypes.POINTER(ArrowSchema)]
        return fn

    def version(self) -> int:
        return self.lib._polars_plugin_get_version()

    def last_error(self) -> str:
        return self.lib._polars_plugin_get_last_error_message().decode()

    def call(self, name: str, columns: Sequence[HostSeries], kwargs: bytes, result: ExportedSeries) -> None:
        inputs = series_array(columns) if columns else None
        self.evaluation(name)(inputs, len(columns), kwargs, len(kwargs), ctypes.byref(result))


@pytest.fixture(scope="session")
def library_path() -> Path:
    # Imported here, not at the top: subprocesses reuse this file without importing kestrel.
    from kestrel._plugin import LIBRARY

    return LIBRARY


@pytest.fixture(scope="session")
def plugin(library_path: Path) -> Plugin:
    return Plugin(library_path)


@pytest.fixture
def host_series():
    """Builds HostSeries and frees, after the test, whatever the plugin left behind."""
    made: list[HostSeries] = []

    def make(data: pa.Array | pa.ChunkedArray, name: str = "x") -> HostSeries:
        series = HostSeries(data, name)
        made.append(series)
        return series

    yield make
    for series in made:
        series.close()
