"""The plugin boundary, with ctypes standing in for the host: what Polars itself cannot show."""

from __future__ import annotations

import ctypes
import os
import re
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pyarrow as pa
import pytest

from conftest import (
    EXPRESSIONS,
    SCHEMA_RELEASE,
    ArrowSchema,
    ExportedSeries,
    pickled,
    release_schema,
    series_array,
    take_result,
)

ZSCORE_KW = pickled({"window": 3, "min_periods": None})


def test_result_is_exported_chunks_and_release_nulls_the_field(plugin, host_series):
    x = host_series(pa.chunked_array([[1.0, 2.0], [3.0]]), "price")
    slot = ExportedSeries()
    plugin.call("rolling_zscore", [x], ZSCORE_KW, slot)
    assert x.releases == 1, "the input record is released once"
    assert all(not a.release for a in x.arrays), "every input chunk was moved out"
    assert slot.schema.contents.flags & 2, "nullable"
    assert not slot.schema.contents.metadata
    name, values = take_result(slot)
    assert not slot.release, "release sets the field to null"
    assert name == "price"
    assert values.type == pa.float64()
    assert values.num_chunks == 1
    assert values.to_pylist() == [None, 0.7071067811865475, 0.9999999999999998]


def test_slot_holding_a_record_is_released_first(plugin, host_series):
    old = host_series(pa.array([9.0]), "old")
    slot = ExportedSeries.from_buffer_copy(bytes(old.record))
    plugin.call("rolling_zscore", [host_series(pa.array([1.0, 2.0, 3.0]))], ZSCORE_KW, slot)
    assert old.releases == 1
    assert slot.release and slot.release != old.record.release
    name, values = take_result(slot)
    assert (name, len(values)) == ("x", 3)


@pytest.mark.parametrize(
    "case",
    [
        pytest.param((pa.array(["a"]), ZSCORE_KW), id="wrong-dtype"),
        pytest.param((pa.array([1.0]), pickled({"min_periods": None})), id="kwargs"),
        pytest.param((pa.array([1.0]), pickled({"window": 0, "min_periods": None})), id="zero-window"),
        pytest.param((None, ZSCORE_KW), id="no-input"),
    ],
)
def test_result_slot_untouched_on_failure(plugin, host_series, case):
    data, kwargs = case
    old = host_series(pa.array([9.0]), "old")
    slot = ExportedSeries.from_buffer_copy(bytes(old.record))
    before = bytes(slot)
    plugin.call("rolling_zscore", [] if data is None else [host_series(data)], kwargs, slot)
    assert bytes(slot) == before
    assert old.releases == 0
    assert plugin.last_error()
    empty = ExportedSeries()
    plugin.call("rolling_zscore", [] if data is None else [host_series(data)], kwargs, empty)
    assert bytes(empty) == bytes(ExportedSeries()), "an empty slot stays empty"


def test_zero_chunk_input(plugin, host_series):
    x = host_series(pa.chunked_array([], type=pa.float64()), "empty")
    assert x.record.array_count == 0
    slot = ExportedSeries()
    plugin.call("rolling_zscore", [x], ZSCORE_KW, slot)
    assert x.releases == 1
    name, values = take_result(slot)
    assert (name, values.type, len(values)) == ("empty", pa.float64(), 0)


def test_unreadable_input_is_a_panic_and_the_record_is_still_released(plugin, host_series):
    x = host_series(pa.array([1.0, 2.0]))
    x.schema.format = b"?"
    slot = ExportedSeries()
    plugin.call("rolling_zscore", [x], ZSCORE_KW, slot)
    assert plugin.last_error() == "PANIC"
    assert x.releases == 1
    assert not x.arrays[0].release, "the chunk it took was released"
    assert not slot.release


def test_input_count_zero_is_an_error(plugin):
    slot = ExportedSeries()
    plugin.evaluation("rolling_zscore")(None, 0, ZSCORE_KW, len(ZSCORE_KW), ctypes.byref(slot))
    assert plugin.last_error() == "rolling_zscore needs 1 input (expr), got 0"
    assert bytes(slot) == bytes(ExportedSeries())


# Failures whose messages differ, one per thread.
ZSCORE_REFUSES = "not supported for rolling_zscore, expected Int32, Int64, Float32, Float64. (column 'x')"
CAST = "; cast it to a number first: pl.col('x').cast(pl.Float64"
THREAD_FAILURES = [
    (pa.array([1], pa.int8()), f"dtype i8 {ZSCORE_REFUSES}{CAST})"),
    (pa.array([1], pa.uint32()), f"dtype u32 {ZSCORE_REFUSES}{CAST})"),
    (pa.array([True]), f"dtype bool {ZSCORE_REFUSES}"),
    (pa.array(["a"]), f"dtype str {ZSCORE_REFUSES}{CAST}, strict=False)"),
    (pa.array([1], pa.int16()), f"dtype i16 {ZSCORE_REFUSES}{CAST})"),
    (pa.array([0], pa.date32()), f"dtype date {ZSCORE_REFUSES}"),
    (pa.array([0], pa.timestamp("ms")), f"dtype datetime[ms] {ZSCORE_REFUSES}"),
    (None, "rolling_zscore needs 1 input (expr), got 0"),
]


def test_last_error_is_per_thread(plugin, host_series):
    rounds = 20  # repeated, so that the calls really overlap
    barrier = threading.Barrier(len(THREAD_FAILURES))
    seen: dict[int, tuple[str, str, str]] = {}
    # Each call consumes its input records, so every call gets fresh ones.
    inputs = [[[] if data is None else [host_series(data)] for _ in range(rounds)] for data, _ in THREAD_FAILURES]
    good = [host_series(pa.array([1.0, 2.0, 3.0])) for _ in THREAD_FAILURES]

    def run(k: int) -> None:
        fresh = plugin.last_error()
        slot = ExportedSeries()
        for columns in inputs[k]:
            plugin.call("rolling_zscore", columns, ZSCORE_KW, slot)
        barrier.wait()
        failed = plugin.last_error()
        plugin.call("rolling_zscore", [good[k]], ZSCORE_KW, slot)  # a success leaves the message
        take_result(slot)
        seen[k] = (fresh, failed, plugin.last_error())

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(THREAD_FAILURES))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, (_, message) in enumerate(THREAD_FAILURES):
        assert seen[k] == ("", message, message)


def test_version_from_many_threads(plugin):
    with ThreadPoolExecutor(max_workers=16) as pool:
        versions = list(pool.map(lambda _: plugin.version(), range(2000)))
    assert set(versions) == {1}


# A separate process: the fault reporter is armed once per process.
FAULT_SCRIPT = r"""
import ctypes, pickle, sys
sys.path.insert(0, sys.argv[2])
from conftest import ExportedSeries, HostSeries, Plugin
import pyarrow as pa
plugin = Plugin(sys.argv[1])
if sys.argv[3] == "armed":
    assert plugin.version() == 1
x = HostSeries(pa.array([1.0, 2.0]))
kwargs = pickle.dumps({"window": 0, "min_periods": None}, protocol=5)
slot = ExportedSeries()
plugin.call("rolling_zscore", [x], kwargs, slot)
print(plugin.last_error(), "loaded" if "kestrel" in sys.modules else "not loaded")
"""


@pytest.mark.parametrize(
    "armed, verbose, printed",
    [
        ("armed", None, False),
        ("armed", "0", False),
        ("armed", "true", False),
        ("armed", "1", True),
        ("unarmed", "0", True),
    ],
)
def test_fault_report_on_stderr(library_path, armed, verbose, printed):
    env = {k: v for k, v in os.environ.items() if k != "POLARS_VERBOSE"}
    if verbose is not None:
        env["POLARS_VERBOSE"] = verbose
    here = os.path.dirname(__file__)
    proc = subprocess.run(
        [sys.executable, "-c", FAULT_SCRIPT, str(library_path), here, armed],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    # The exports work without the module ever being imported.
    assert proc.stdout == "PANIC not loaded\n"
    if printed:
        assert "rolling_zscore" in proc.stderr
        assert "window must be greater than 0" in proc.stderr
        assert proc.stderr.endswith("\n")
    else:
        assert proc.stderr == ""


ERROR_SWITCH_SCRIPT = """
import pickle, sys
sys.path.insert(0, sys.argv[2])
from conftest import ExportedSeries, HostSeries, Plugin
import pyarrow as pa
plugin = Plugin(sys.argv[1])
plugin.version()
x = HostSeries(pa.array(["a"]))
slot = ExportedSeries()
plugin.call("rolling_zscore", [x], pickle.dumps({"window": 3, "min_periods": None}, protocol=5), slot)
print(plugin.last_error())
"""


@pytest.mark.parametrize(
    "switch, check",
    [
        # Building any error message is a fault: the host sees the fault, not the message.
        ("POLARS_PANIC_ON_ERR", lambda out: out == "PANIC\n"),
        # The message keeps its text and gains the stack after a blank line and a heading.
        (
            "POLARS_BACKTRACE_IN_ERR",
            lambda out: out.startswith(f"dtype str {ZSCORE_REFUSES}{CAST}, strict=False)\n\nStack backtrace:\n  "),
        ),
        (None, lambda out: out == f"dtype str {ZSCORE_REFUSES}{CAST}, strict=False)\n"),
    ],
)
def test_host_error_switches(library_path, switch, check):
    env = {k: v for k, v in os.environ.items() if k not in ("POLARS_PANIC_ON_ERR", "POLARS_BACKTRACE_IN_ERR")}
    if switch is not None:
        env[switch] = "1"
    proc = subprocess.run(
        [sys.executable, "-c", ERROR_SWITCH_SCRIPT, str(library_path), os.path.dirname(__file__)],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert check(proc.stdout), proc.stdout


def export_fields(fields: list[pa.Field]):
    schemas = (ArrowSchema * max(len(fields), 1))()
    for f, s in zip(fields, schemas):
        f._export_to_c(ctypes.addressof(s))
    return schemas


TRADE = pa.struct(
    [("time", pa.timestamp("ns")), ("side", pa.string_view()), ("price", pa.float64()), ("num", pa.float64())]
)
TRIP = pa.struct(
    [("entry_time", pa.timestamp("ns")), ("exit_time", pa.timestamp("ns")), ("direction", pa.string_view()),
     ("max_size", pa.float64()), ("entry_price", pa.float64()), ("exit_price", pa.float64()), ("pnl", pa.float64()),
     ("return", pa.float64()), ("rows_held", pa.int64()), ("open", pa.bool_())]
)
PROFIT = pa.struct([("unrealized_profit", pa.float64()), ("realized_profit", pa.float64()), ("open_price", pa.float64())])
SEGMENT_FIELDS = ("values first first_row last last_row low high worst returns mean m2 m3 m4 shortfall held exposed "
                  "first_held first_held_row last_held last_held_row traded join").split()
SUMMARY = pa.struct(
    [(name, pa.float64()) for name in ("total_return", "cagr", "volatility", "sharpe", "sortino", "max_drawdown")]
    + [("max_drawdown_duration", pa.int64())]
    + [(name, pa.float64()) for name in ("calmar", "exposure", "turnover")]
    + [("segments", pa.struct([(name, pa.large_list(pa.float64())) for name in SEGMENT_FIELDS]))]
)


@pytest.mark.parametrize("name", EXPRESSIONS)
def test_field_export(plugin, name):
    fields = [pa.field("price", pa.int64()), pa.field("flag", pa.list_(pa.timestamp("us", "UTC"))), pa.field("z", pa.string())]
    if name == "if_then":  # its branches share one type
        fields[2] = pa.field("z", fields[1].type)
    schemas = export_fields(fields)
    result = ArrowSchema()
    plugin.field(name)(schemas, len(fields), ctypes.byref(result))
    assert schemas[0].release, "the input fields stay with the caller"
    got = pa.Field._import_from_c(ctypes.addressof(result))
    for s in schemas:
        release_schema(s)
    assert got.nullable
    expected = {
        "compose_by": ("price", pa.int32()),
        "half_life": ("price", pa.int32()),
        "if_then": ("flag", pa.list_(pa.timestamp("us", "UTC"))),
        "to_trades": ("price", TRADE),
        "round_trips": ("price", TRIP),
        "calc_tick_future_ret_full": ("price", PROFIT),
        "sweep_boll": ("price", SUMMARY),
        "sweep_delay_boll": ("price", SUMMARY),
        "sweep_auto_boll": ("price", SUMMARY),
        "sweep_auto_tangqian": ("price", SUMMARY),
        "sweep_martingale": ("price", SUMMARY),
        "sweep_fix_time": ("price", SUMMARY),
        "sweep_prob_threshold": ("price", SUMMARY),
    }.get(name, ("price", pa.float64()))
    assert (got.name, got.type) == expected


@pytest.mark.parametrize(
    "fields, message",
    [
        ([pa.field("cond", pa.bool_())], "if_then needs 3 inputs (condition, then, otherwise), got 1"),
        (
            [pa.field("cond", pa.bool_()), pa.field("a", pa.timestamp("us", "UTC")), pa.field("b", pa.timestamp("us"))],
            "if_then: then (datetime[μs, UTC]) and otherwise (datetime[μs]) must have the same type; cast one of them",
        ),
    ],
    ids=["one-input", "other-types"],
)
def test_if_then_field_failures_are_errors(plugin, fields, message):
    schemas = export_fields(fields)
    result = ArrowSchema()
    plugin.field("if_then")(schemas, len(fields), ctypes.byref(result))
    for s in schemas:
        release_schema(s)
    assert plugin.last_error() == message
    assert bytes(result) == bytes(ArrowSchema())


@pytest.mark.parametrize("name", ["zscore", "if_then"])
def test_field_slot_holding_a_schema_is_released_first(plugin, name):
    releases = []

    @SCHEMA_RELEASE
    def release(schema):
        releases.append(1)
        schema.contents.release = None

    result = ArrowSchema(format=b"n", name=b"old", release=ctypes.cast(release, ctypes.c_void_p))
    schemas = export_fields([pa.field("a", pa.int64()), pa.field("b", pa.int64()), pa.field("c", pa.int64())])
    plugin.field(name)(schemas, 3, ctypes.byref(result))
    for s in schemas:
        release_schema(s)
    assert releases == [1]
    assert pa.Field._import_from_c(ctypes.addressof(result)).name == ("b" if name == "if_then" else "a")


def test_fixed_field_without_input_records_a_message(plugin):
    result = ArrowSchema()
    plugin.field("zscore")(None, 0, ctypes.byref(result))
    assert plugin.last_error() not in ("", "PANIC")
    assert bytes(result) == bytes(ArrowSchema())


def test_dynamic_symbols_are_the_plugin_and_module_entry_points(library_path):
    nm = subprocess.run(["nm", "-D", "--defined-only", str(library_path)], capture_output=True, text=True, check=True)
    symbols = {line.split()[-1] for line in nm.stdout.splitlines() if line.strip()}
    allowed = (
        {"PyInit_kestrel", "_polars_plugin_get_version", "_polars_plugin_get_last_error_message"}
        | {f"_polars_plugin_field_{n}" for n in EXPRESSIONS}
        | {f"_polars_plugin_{n}" for n in EXPRESSIONS}
    )
    assert symbols <= allowed, sorted(symbols - allowed)
    assert allowed - {f"_polars_plugin_{n}" for n in EXPRESSIONS} <= symbols
    assert "_polars_plugin_rolling_zscore" in symbols
    # Only the C runtime is needed at run time: the C++ runtime is linked in, libpython is not linked.
    dynamic = subprocess.run(["readelf", "-d", str(library_path)], capture_output=True, text=True, check=True)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic.stdout)
    assert needed and not [lib for lib in needed if "stdc++" in lib or "python" in lib or "gcc_s" in lib], needed


def test_module_version_and_all():
    import kestrel
    import kestrel.kestrel

    assert kestrel.__version__ == "0.1.28"
    assert kestrel.kestrel.__version__ == "0.1.28"
    assert kestrel.kestrel.__all__ == ["__version__"]
    assert [n for n in dir(kestrel.kestrel) if not n.startswith("__")] == [
        "EXPRESSIONS",
        "_host_allocator_in_use",
        "_use_host_allocator",
    ]


def test_results_come_from_the_polars_allocator():
    # Importing the package hands Polars' allocator to the library; anything else is refused.
    import polars as pl

    import kestrel
    from kestrel import _memory

    if _memory.host_allocator_capsule() is None and pl.__version__.startswith("1."):
        pytest.skip("Polars 1.0 publishes no allocator capsule")
    assert _memory.host_allocator_capsule() is not None, "this Polars publishes no allocator capsule"
    assert kestrel.kestrel._host_allocator_in_use()
    assert _memory.share_host_allocator(), "handing over the same allocator again"
    for wrong in (object(), None, 3):
        with pytest.raises(TypeError, match="allocator capsule"):
            kestrel.kestrel._use_host_allocator(wrong)
    assert kestrel.kestrel._host_allocator_in_use()


REINIT_SCRIPT = r"""
import importlib, sys
import kestrel.kestrel as first
del sys.modules["kestrel.kestrel"]
try:
    importlib.import_module("kestrel.kestrel")
except ImportError as e:
    print("ImportError", first.__version__)
else:
    print("imported twice")
"""


def test_module_initialises_once_per_process():
    proc = subprocess.run([sys.executable, "-c", REINIT_SCRIPT], capture_output=True, text=True, timeout=120)
    assert proc.stdout == "ImportError 0.1.28\n", proc.stderr


def test_series_record_already_released_is_a_panic_and_is_not_read(plugin, host_series):
    x = host_series(pa.array([1.0, 2.0]))
    x.record.release = None
    slot = ExportedSeries()
    plugin.call("rolling_zscore", [x], ZSCORE_KW, slot)
    assert plugin.last_error() == "PANIC"
    assert x.releases == 0
    assert x.arrays[0].release, "a chunk of a released record was taken"
    assert not slot.release


def test_null_kwargs_with_a_length_is_a_panic(plugin, host_series):
    x = host_series(pa.array([1.0, 2.0]))
    slot = ExportedSeries()
    plugin.evaluation("rolling_zscore")(series_array([x]), 1, None, 16, ctypes.byref(slot))
    assert plugin.last_error() == "PANIC"
    assert x.releases == 1
    assert not slot.release
