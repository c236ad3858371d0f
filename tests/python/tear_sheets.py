"""Checks that a tear sheet's files hold what a reader needs, without comparing pixels."""

from __future__ import annotations

import base64
import re
from pathlib import Path
from typing import Optional

import numpy as np

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == PNG_MAGIC
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def colour_pixels(png: Path, colour: str) -> int:
    """Pixels within a small distance of ``colour`` (a "#rrggbb")."""
    from matplotlib.image import imread

    pixels = imread(png)[..., :3]
    target = np.array([int(colour[k:k + 2], 16) / 255.0 for k in (1, 3, 5)])
    return int((np.abs(pixels - target).max(axis=-1) < 0.03).sum())


def check_tear_sheet(stem: Path, trips: Optional[int], charts: int = 3) -> str:
    """Both files exist, the PNG is a large picture of many colours with the equity line drawn,
    the page embeds its ``charts`` charts as PNG data URIs and loads nothing else, and lists the
    last round trips (``trips`` of them, or none when None). Returns the page."""
    from matplotlib.image import imread
    from kestrel.tear_sheet import EQUITY_COLOUR

    png = stem.parent / f"{stem.name}.png"
    data = png.read_bytes()
    width, height = png_size(data)
    assert width >= 1000 and height >= 900 and len(data) > 50_000, (width, height, len(data))
    distinct = np.unique((imread(png)[..., :3] * 255).round().astype(np.uint8).reshape(-1, 3), axis=0)
    assert len(distinct) > 100
    assert colour_pixels(png, EQUITY_COLOUR) > 300

    page = (stem.parent / f"{stem.name}.html").read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and page.rstrip().endswith("</html>")
    images = re.findall(r'<img alt="[^"]+" src="data:image/png;base64,([A-Za-z0-9+/=]+)">', page)
    assert len(images) == charts
    for image in images:
        assert len(base64.b64decode(image)) > 10_000 and base64.b64decode(image)[:8] == PNG_MAGIC
    assert not re.search(r'(src|href)="(?!data:)', page)  # nothing outside the file
    assert "<h2>Statistics</h2>" in page
    if trips is None:
        assert "round trips</h3>" not in page
    else:
        listed = page.split("round trips</h3>", 1)[1].split("</table>", 1)[0]
        assert listed.count("<tr>") == 1 + trips  # the header, then one row per trip
    return page


def run_command(capsys, *args: str) -> tuple:
    """Exit status, standard output and standard error of ``python -m kestrel ARGS``, as the shell
    sees them."""
    from kestrel.__main__ import main

    try:
        code = main(list(args))
    except SystemExit as stop:  # argparse's own errors
        code = stop.code
    out, err = capsys.readouterr()
    return code, out, err


def two_symbol_prices(tmp_path: Path, prices: Path, rows: int, earlier: tuple) -> tuple:
    """The first ``rows`` bars of ``prices`` as symbols A and B in ``tmp_path/p.parquet``, and the
    output folder ``tmp_path/new/out``, holding the files ``earlier`` of an earlier run (each
    reading "earlier") when given."""
    import polars as pl

    bars = pl.read_csv(prices, try_parse_dates=True).head(rows)
    pl.concat([bars.with_columns(symbol=pl.lit(s)) for s in "AB"]).write_parquet(tmp_path / "p.parquet")
    out = tmp_path / "new" / "out"
    if earlier:
        out.mkdir(parents=True)
        for name in earlier:
            (out / name).write_text("earlier")
    return out
