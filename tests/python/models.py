"""Reference models of the expressions' rules, written once: the tests compare the library with
them as plain Python, and the benchmarks compile them with numba to time the straightforward loop
(so they use only what numba compiles: numbers, math and NumPy arrays).

`rules(compile)` builds the set, each model passed through `compile` and calling the others as
they were built: `rules()` is plain Python, `rules(numba.njit)` is compiled."""

from __future__ import annotations

import math
from types import SimpleNamespace

import numpy as np


def rules(compile=lambda fn: fn) -> SimpleNamespace:
    @compile
    def powi(x, m):
        """Integer power by repeated squaring, lowest bit first (Python's ** rounds differently)."""
        n = -m if m < 0 else m
        y = x if n & 1 else 1.0
        n >>= 1
        while n:
            x = x * x
            if n & 1:
                y = y * x
            n >>= 1
        return 1.0 / y if m < 0 else y

    @compile
    def tick_up_prob(a, b, degree):
        """p(a, b) of the queue model by the midpoint rule, term by term in its fixed order."""
        v = math.pi / degree
        total = -0.0
        for k in range(degree):
            theta = v * (k + 0.5)
            c = math.cos(theta)
            g = 2.0 - c - math.sqrt((2.0 - c) * (2.0 - c) - 1.0)
            total += math.cos(theta / 2.0) * (math.sin(b * theta) * powi(g, a)) / math.sin(theta / 2.0)
        return (v * total) * 0.3183098861837907

    # -- the band strategies: one window of running sums, one score, one sizing memory --------
    # A column is an array of values with a validity array beside it (a null is not valid); a
    # filter row holds four codes (long open, long stop, short open, short stop): 1 true, 0 false,
    # -1 null. A missing optional level (exit, chase) is NaN, which no comparison passes.

    @compile
    def divide(a, b):
        """a / b as the hardware divides (Python raises on a zero divisor)."""
        if b == 0.0:
            if a != a or a == 0.0:
                return math.nan
            return math.copysign(math.inf, a) * math.copysign(1.0, b)
        return a / b

    @compile
    def sign(r):
        return 1 if r > 0.0 else (-1 if r < 0.0 else 0)

    @compile
    def lookup(balance, ext, factors):
        """The factor of the band of `ext` (the bounds between -2^31 and 2^31 - 1) holding the
        balance: a negative balance sits in (low, high], the others in [low, high)."""
        out = math.nan
        for i in range(min(len(factors), len(ext) - 1)):
            if balance < 0:
                if ext[i] < balance <= ext[i + 1]:
                    out = factors[i]
            elif ext[i] <= balance < ext[i + 1]:
                out = factors[i]
        return out

    # The window's running sums travel as one tuple (kept in registers once compiled):
    # (count of finite values, finite values ever added, NaNs and infinities, sum, sum of squares).
    # The helpers of the row loops take the row's (valid, value) rather than the arrays and an
    # index: an array handed to a helper numba inlines costs the compiled loop about half its speed.
    EMPTY_SUMS = (0.0, 0.0, 0.0, 0.0, 0.0)

    @compile
    def sums_add(sums, ok, v):
        """Adds a row (`ok`: not null)."""
        n, passed, bad, s1, s2 = sums
        if ok:
            if math.isfinite(v):
                return n + 1.0, passed + 1.0, bad, s1 + v, s2 + v * v
            return n, passed, bad + 1.0, s1, s2
        return sums

    @compile
    def sums_drop(sums, ok, w):
        """Lets a row that leaves the window go."""
        if ok:
            n, passed, bad, s1, s2 = sums
            if math.isfinite(w):
                return n - 1.0, passed, bad, s1 - w, s2 - w * w
            return n, passed, bad - 1.0, s1, s2
        return sums

    @compile
    def sums_std(sums, std_min):
        """The window's sample standard deviation in the kernels' order of operations: NaN below
        std_min finite values or while the window holds a NaN or an infinity, 0.0 when the variance
        is within the rounding noise of the sums (a flat window)."""
        n, passed, bad, s1, s2 = sums
        if n < std_min or bad != 0.0:
            return math.nan
        m = s1 / n
        var = s2 / n - m * m
        if var <= max(1e-14, 2.220446049250313e-16 * (m * m) * (n + passed / 32)):
            return 0.0
        return math.sqrt(var * n / (n - 1))

    @compile
    def score(sums, ok, v, std_min, zscore):
        """(scored, score) of a row, already added: the value itself, or its rolling z-score where
        the window has a positive deviation."""
        if not ok:
            return False, math.nan
        if not zscore:
            return True, v
        s = sums_std(sums, std_min)
        if s > 0.0:
            return True, (v - sums[3] / sums[0]) / s
        return False, math.nan

    @compile
    def std_min_of(window, min_periods):
        return max(2, min(min_periods, window))

    @compile
    def scores(x, valid, window, min_periods, zscore):
        """(scored, score) arrays of a whole column (NaN where not scored)."""
        rows = x.shape[0]
        scored = np.zeros(rows, np.bool_)
        z = np.full(rows, np.nan)
        sums = EMPTY_SUMS
        std_min = std_min_of(window, min_periods)
        for i in range(rows):
            sums = sums_add(sums, valid[i], x[i])
            scored[i], z[i] = score(sums, valid[i], x[i], std_min, zscore)
            if i >= window - 1:
                sums = sums_drop(sums, valid[i - window + 1], x[i - window + 1])
        return scored, z

    @compile
    def code(filters, column, i):
        """A filter reading (1 true, 0 false, -1 null); a call without filters reads null."""
        return filters[column, i] if filters.shape[1] else -1

    @compile
    def forced_close(filters, i):
        return code(filters, 1, i) == 1 or code(filters, 3, i) == 1

    @compile
    def crosses_stop(prev, z, stop_w):
        return (prev > stop_w and z <= stop_w) or (prev < -stop_w and z >= -stop_w)

    @compile
    def boll(x, valid, filters, window, min_periods, open_w, stop_w, exit_w, delay_open, zscore, long_s,
             short_s, close_s):
        out = np.empty(x.shape[0])
        sums = EMPTY_SUMS
        std_min = std_min_of(window, min_periods)
        pos, prev = close_s, 0.0
        for i in range(x.shape[0]):
            if zscore:
                sums = sums_add(sums, valid[i], x[i])
            scored, z = score(sums, valid[i], x[i], std_min, zscore)
            if scored:
                long_c = z >= open_w and (delay_open or prev < open_w) and code(filters, 0, i) != 0
                short_c = z <= -open_w and (delay_open or prev > -open_w) and code(filters, 2, i) != 0
                opened = False
                if pos == long_s:
                    if pos != short_s and short_c:
                        pos, opened = short_s, True
                elif long_c:
                    pos, opened = long_s, True
                elif pos != short_s and short_c:
                    pos, opened = short_s, True
                if not opened and pos != close_s:
                    if crosses_stop(prev, z, stop_w) or forced_close(filters, i) or z >= exit_w or z <= -exit_w:
                        pos = close_s
                prev = z
            out[i] = pos
            if zscore and i >= window - 1:
                sums = sums_drop(sums, valid[i - window + 1], x[i - window + 1])
        return out

    @compile
    def memory_for(k, rows):
        """The last k trade returns, starting as k zeros (the latest one when k is 0). No more
        than `rows` trades close, so a longer memory only ever drops zeros: a ring of
        min(k, rows) slots keeps the same balance."""
        return np.zeros(max(1, min(k, rows)))

    @compile
    def remember(memory, head, balance, r):
        """Records a trade's return in the ring; returns the new (head, balance)."""
        balance += sign(r) - sign(memory[head])
        memory[head] = r
        return (head + 1 if head + 1 < memory.shape[0] else 0), balance

    @compile
    def sized_start(rows, window, min_periods, k):
        """What a sized band strategy starts from: its output, empty window sums, the valid values
        its deviation needs, and an empty memory of k trades with its head and balance."""
        return np.empty(rows), EMPTY_SUMS, std_min_of(window, min_periods), memory_for(k, rows), 0, 0

    @compile
    def auto_boll(x, valid, filters, window, min_periods, open_w, stop_w, ext, factors, k, delay_open, long_s,
                  short_s, close_s):
        rows = x.shape[0]
        out, sums, std_min, memory, head, balance = sized_start(rows, window, min_periods, k)
        pos, prev, entry = close_s, 0.0, math.nan
        for i in range(rows):
            sums = sums_add(sums, valid[i], x[i])
            scored, z = score(sums, valid[i], x[i], std_min, True)
            if scored:
                v = x[i]
                long_c = z >= open_w and (delay_open or prev < open_w) and code(filters, 0, i) != 0
                short_c = z <= -open_w and (delay_open or prev > -open_w) and code(filters, 2, i) != 0
                opened = True
                if pos <= close_s and long_c:
                    pos, entry = lookup(balance, ext, factors) * long_s, v
                elif pos == close_s and short_c:
                    pos, entry = lookup(balance, ext, factors) * short_s, v
                elif pos > close_s and short_c:
                    pos, entry = lookup(balance, ext, factors) * short_s, v
                else:
                    opened = False
                if not opened and pos != close_s and (crosses_stop(prev, z, stop_w) or forced_close(filters, i)):
                    head, balance = remember(memory, head, balance, pos * (divide(v, entry) - 1.0))
                    pos, entry = close_s, math.nan
                prev = z
            out[i] = pos
            if i >= window - 1:
                sums = sums_drop(sums, valid[i - window + 1], x[i - window + 1])
        return out

    @compile
    def delay_boll(x, valid, filters, window, min_periods, open_w, stop_w, delay_w, chase, long_s, short_s,
                   close_s):
        out = np.empty(x.shape[0])
        sums = EMPTY_SUMS
        std_min = std_min_of(window, min_periods)
        pos, prev, armed = close_s, 0.0, False
        for i in range(x.shape[0]):
            sums = sums_add(sums, valid[i], x[i])
            scored, z = score(sums, valid[i], x[i], std_min, True)
            if scored:
                lo_ok, so_ok = code(filters, 0, i) != 0, code(filters, 2, i) != 0
                if armed:
                    if prev > delay_w and z <= delay_w and lo_ok:
                        pos, armed = long_s, False
                    elif prev < -delay_w and z >= -delay_w and so_ok:
                        pos, armed = short_s, False
                else:
                    up, down = z >= open_w and lo_ok, z <= -open_w and so_ok
                    if pos == close_s:
                        armed = up or down
                    elif pos < close_s:
                        armed = up
                    elif pos > close_s:
                        armed = down
                if z >= chase and prev < chase and lo_ok:
                    pos, armed = long_s, False
                elif z <= -chase and prev > -chase and so_ok:
                    pos, armed = short_s, False
                if pos != close_s and (crosses_stop(prev, z, stop_w) or forced_close(filters, i)):
                    pos, armed = close_s, False
                prev = z
            out[i] = pos
            if i >= window - 1:
                sums = sums_drop(sums, valid[i - window + 1], x[i - window + 1])
        return out

    @compile
    def auto_tangqian(x, valid, filters, window, min_periods, open_w, stop_w, ext, factors, k, long_s, short_s,
                      close_s, scored_rows):
        """The channel strategy. The channel of a row is the highest and lowest number of the
        previous window (the last of equals; none below min_periods valid rows or without a
        number); the row is scored where that window holds no NaN or infinity and the deviation
        of the window ending at the row exceeds 1e-14. `scored_rows` (an array of the column's
        length, or empty) receives whether each row was scored."""
        rows = x.shape[0]
        out, sums, std_min, memory, head, balance = sized_start(rows, window, min_periods, k)
        pos, prev, entry = close_s, 0.0, math.nan
        # Monotonic queues of row numbers (each pushed once, so arrays with two ends suffice).
        qmax = np.empty(rows, np.int64)
        qmin = np.empty(rows, np.int64)
        max_head, max_tail, min_head, min_tail = 0, 0, 0, 0
        count = 0
        u, d, prev_bad = math.nan, math.nan, 0.0
        for i in range(rows):
            v = x[i]
            sums = sums_add(sums, valid[i], v)
            if valid[i]:
                count += 1
                if v == v:
                    while max_tail > max_head and x[qmax[max_tail - 1]] <= v:
                        max_tail -= 1
                    qmax[max_tail] = i
                    max_tail += 1
                    while min_tail > min_head and x[qmin[min_tail - 1]] >= v:
                        min_tail -= 1
                    qmin[min_tail] = i
                    min_tail += 1
            s = sums_std(sums, std_min)
            scored = valid[i] and prev_bad == 0.0 and u == u and d == d and s > 1e-14
            if scored_rows.shape[0]:
                scored_rows[i] = scored
            if scored:
                margin = s * open_w
                f = (v - (u + d) / 2) / s
                long_b = v >= u + margin and code(filters, 0, i) != 0
                short_b = v <= d - margin and code(filters, 2, i) != 0
                if pos == close_s and (long_b or short_b):
                    pos, entry = lookup(balance, ext, factors) * (long_s if long_b else short_s), v
                elif pos < close_s and long_b:
                    pos, entry = lookup(balance, ext, factors) * long_s, v
                elif pos > close_s and short_b:
                    pos, entry = lookup(balance, ext, factors) * short_s, v
                elif pos != close_s and (crosses_stop(prev, f, stop_w) or forced_close(filters, i)):
                    head, balance = remember(memory, head, balance, pos * (divide(v, entry) - 1.0))
                    pos, entry = close_s, math.nan
                prev = f
            out[i] = pos
            # The channel the next row meets.
            if count >= min_periods and max_tail > max_head:
                u, d = x[qmax[max_head]], x[qmin[min_head]]
            else:
                u, d = math.nan, math.nan
            prev_bad = sums[2]
            if i >= window - 1:
                j = i - window + 1
                if max_tail > max_head and qmax[max_head] == j:
                    max_head += 1
                if min_tail > min_head and qmin[min_head] == j:
                    min_head += 1
                if valid[j]:
                    count -= 1
                sums = sums_drop(sums, valid[j], x[j])
        return out

    # -- the sizing strategies ----------------------------------------------------------------

    @compile
    def capped(p):
        """min(p, 1) where a NaN yields the cap."""
        return p if p < 1.0 else 1.0

    @compile
    def martingale(x, valid, filters, n, step, init_pos, add_up, win_p_addup, pos_mul, take_profit, b):
        """The bet after each row. A row with a price and a window free of NaN and infinity that
        holds max(2, n / 2) values counts towards the check points, one every `step` counted rows;
        `add_up` picks the win-probability mode (win_p_addup) over the multiplier (pos_mul). The
        window's sums are kept in the loop itself, as a hand-written loop keeps them, so that the
        compiled loop is a fair anchor for the benchmarks."""
        rows = x.shape[0]
        out = np.empty(rows)
        cnt, bad, s1, s2 = 0, 0, 0.0, 0.0
        std_min = std_min_of(n, n // 2)
        p0 = (b * init_pos + 1.0) / (b + 1.0)
        pos, win, counter, ref, has_ref = init_pos, p0, 0, 0.0, False
        for i in range(rows):
            ok, v = valid[i], x[i]
            if ok:
                if math.isfinite(v):
                    cnt, s1, s2 = cnt + 1, s1 + v, s2 + v * v
                else:
                    bad += 1
            if ok and cnt >= std_min and bad == 0:
                counter += 1
                if counter >= step:
                    counter = 0
                    if not has_ref:
                        ref, has_ref = v, True
                    elif code(filters, 0, i) == 0:
                        win, pos, ref = p0, 0.0, v
                    else:
                        m = s1 / cnt
                        var = s2 / cnt - m * m
                        s = math.sqrt(var * cnt / (cnt - 1)) if var > 1e-14 else 0.0
                        d, t = v - ref, s * take_profit
                        if d > t:
                            win, pos, ref = p0, init_pos, v
                        elif d < -t:
                            if add_up:
                                win = capped(win + win_p_addup)
                                pos = (win * b - (1.0 - win)) / b
                            else:
                                pos = capped(init_pos) if pos == 0.0 else capped(pos * pos_mul)
                            ref = v
            out[i] = pos
            j = i - n + 1
            if j >= 0 and valid[j]:
                w = x[j]
                if math.isfinite(w):
                    cnt, s1, s2 = cnt - 1, s1 - w, s2 - w * w
                else:
                    bad -= 1
        return out

    @compile
    def fix_time(x, valid, filters, n, extend_time, ext, positions):
        """The held position after each row: a score mapping to a non-zero position (NaN
        included) is a signal that is held for n rows, the count restarted by each signal with
        extend_time and otherwise only by one arriving while none runs. The filters flatten the
        held position per side, rows without a score too."""
        rows = x.shape[0]
        out = np.empty(rows)
        pos, count = 0.0, 0
        for i in range(rows):
            if count <= 1:
                pos = 0.0
            if count:
                count -= 1
            if valid[i]:
                q = lookup(x[i], ext, positions)
                if not q == 0.0:
                    pos = q
                    if extend_time or count == 0:
                        count = n
            if pos > 0.0 and (code(filters, 0, i) == 0 or code(filters, 1, i) == 1):
                pos = 0.0
            elif pos < 0.0 and (code(filters, 2, i) == 0 or code(filters, 3, i) == 1):
                pos = 0.0
            out[i] = pos
        return out

    @compile
    def prob_threshold(x, valid, filters, long_open, long_stop, short_open, short_stop, per_hand, max_hand):
        """Hands added at the open levels while there is room (a side's first hand replaces the
        other side's holding), all closed at the stop levels or by a stop filter; a row that adds
        runs no closing test, a row without a probability keeps the position."""
        rows = x.shape[0]
        out = np.empty(rows)
        pos = 0.0
        for i in range(rows):
            if valid[i]:
                v = x[i]
                added = False
                if v >= long_open:
                    if code(filters, 0, i) != 0 and pos + per_hand <= max_hand:
                        pos, added = (per_hand if pos < 0.0 else pos + per_hand), True
                elif v <= short_open:
                    if code(filters, 2, i) != 0 and pos - per_hand >= -max_hand:
                        pos, added = (-per_hand if pos > 0.0 else pos - per_hand), True
                if not added:
                    if pos > 0.0:
                        if v <= long_stop or code(filters, 1, i) == 1:
                            pos = 0.0
                    elif pos < 0.0:
                        if v >= short_stop or code(filters, 3, i) == 1:
                            pos = 0.0
            out[i] = pos
        return out

    # -- the Boolean patterns: a column as (valid, value) arrays, value False where not valid ----

    @compile
    def binary_pattern_vote(valid, value, lookup_len, pattern_len, alpha, lam, predict_n):
        """The vote of every row (NaN for none): each candidate of the row's window is compared
        with the window's last pattern_len rows position by position (a difference at position k
        weighs alpha^(pattern_len - k)), weighted by e^(-lambda * distance), and votes the share
        of ups among the valid rows of the predict_n after it (0.5 for none)."""
        rows = valid.shape[0]
        out = np.full(rows, np.nan)
        p, q = pattern_len, predict_n
        for i in range(rows):
            n = min(i + 1, lookup_len)
            s = i + 1 - n
            if n < p + q:
                continue
            t = s + n - p
            total = 0.0
            weighted = 0.0
            for j in range(n - p - q + 1):
                d = 0.0
                for k in range(p):
                    a, c = s + j + k, t + k
                    if valid[a] != valid[c] or (valid[a] and value[a] != value[c]):
                        d += powi(alpha, p - k)
                ones = 0.0
                count = 0.0
                for k in range(q):
                    z = s + j + p + k
                    if valid[z]:
                        ones += 1.0 if value[z] else 0.0
                        count += 1.0
                o = ones / count if count > 0.0 else 0.5
                w = math.pow(2.718281828459045, -lam * d)
                total += w
                weighted += o * w
            if total != 0.0:
                out[i] = weighted / total
        return out

    @compile
    def binary_consecutive_prop(valid, value, window, min_valid):
        """Of the valid rows of each row's window, the share of the others equal to the row's own
        value (0.5 for a lone value; NaN below min_valid values or on a null row)."""
        out = np.full(valid.shape[0], np.nan)
        c = 0
        ones = 0
        for i in range(valid.shape[0]):
            if valid[i]:
                c += 1
                ones += 1 if value[i] else 0
            if c >= min_valid:
                if c == 1:
                    out[i] = 0.5
                elif valid[i]:
                    k = ones if value[i] else c - ones
                    out[i] = (k - 1) / (c - 1)
            j = i - window + 1
            if j >= 0 and valid[j]:
                c -= 1
                ones -= 1 if value[j] else 0
        return out

    # -- the account replays and the trade list: a column as (values, valid) arrays -------------
    # Without a roll flag. `percent` is commission_type "pct" (a rate of the traded value), else a
    # fixed amount per lot.

    @compile
    def signum(x):
        """The sign as a float: NaN for NaN, and -0.0 has sign -1."""
        if x != x:
            return math.nan
        return math.copysign(1.0, x)

    @compile
    def commission(percent, multiplier, c_rate, q, price, slip):
        """The cost of q lots traded at `price`, `slip` away from the reference price."""
        if percent:
            return q * multiplier * (price * c_rate + slip)
        return q * (c_rate + multiplier * slip)

    @compile
    def calc_future_ret(pos, pos_ok, open_, open_ok, close, close_ok, spread, spread_ok, init_cash, multiplier,
                        leverage, slippage, c_rate, blowup, percent):
        """The equity after each bar. A new position is traded at the bar's open in whole lots of
        the equity times leverage, paying the commission and `slippage` a lot; with a spread
        column (non-empty `spread`), that bar's spread in place of the slippage, and where it is
        null the commission twice. A bar missing a value keeps the equity; a blown-up account
        (with blowup) stays at 0."""
        n = pos.shape[0]
        with_spread = spread.shape[0] > 0
        out = np.empty(n)
        equity, lots, last_pos, last_close, has_close = init_cash, 0.0, 0.0, 0.0, False
        for i in range(n):
            v, o, c = pos[i], open_[i], close[i]
            if not (pos_ok[i] and open_ok[i] and close_ok[i]):
                out[i] = equity
                continue
            if blowup and equity <= 0.0:
                out[i] = 0.0
                continue
            if not has_close:
                last_close, has_close = o, True
            if lots != 0.0:
                equity += lots * (o - last_close) * multiplier * signum(last_pos)
            if v != last_pos:
                new_lots = math.floor(abs(v) * equity * leverage / (o * multiplier))
                q = abs(signum(v) * new_lots - signum(last_pos) * lots)
                if not with_spread:
                    equity -= commission(percent, multiplier, c_rate, q, o, slippage)
                elif spread_ok[i]:
                    equity -= commission(percent, multiplier, c_rate, q, o, spread[i])
                elif percent:
                    equity -= q * multiplier * (o * c_rate + o * c_rate)
                else:
                    equity -= q * (c_rate + c_rate)
                lots, last_pos = new_lots, v
            if lots != 0.0:
                equity += (c - o) * lots * signum(last_pos) * multiplier
            last_close = c
            out[i] = equity
        return out

    @compile
    def calc_tick_future_ret(pos, pos_ok, bid, bid_ok, ask, ask_ok, init_cash, multiplier, c_rate, blowup, percent,
                             lots_signal):
        """The equity after each tick, marked at the mid. With `lots_signal` a position is a
        number of lots, otherwise a fraction of the equity in whole lots at the mid; buys pay the
        ask, sells get the bid, the half spread counted as slippage."""
        n = pos.shape[0]
        out = np.empty(n)
        equity, lots, last_pos, last_mid = init_cash, 0.0, 0.0, math.nan
        for i in range(n):
            if not (pos_ok[i] and bid_ok[i] and ask_ok[i]):
                out[i] = equity
                continue
            if blowup and equity <= 0.0:
                out[i] = 0.0
                continue
            v, b, a = pos[i], bid[i], ask[i]
            m = (b + a) * 0.5
            if lots != 0.0 and not math.isnan(last_mid):
                if lots_signal:
                    equity += (m - last_mid) * lots * multiplier
                else:
                    equity += (m - last_mid) * lots * signum(last_pos) * multiplier
            if lots_signal:
                if v != lots:
                    d = v - lots
                    if d > 0.0:
                        equity -= commission(percent, multiplier, c_rate, abs(d), a, a - m)
                    else:
                        equity -= commission(percent, multiplier, c_rate, abs(d), b, m - b)
                    lots = v
            elif v != last_pos:
                target = math.floor(abs(v) * equity / (m * multiplier))
                d = signum(v) * target - signum(last_pos) * lots
                if d > 0.0:
                    equity -= commission(percent, multiplier, c_rate, abs(d), a, a - m)
                else:
                    equity -= commission(percent, multiplier, c_rate, abs(d), b, m - b)
                lots, last_pos = target, v
            last_mid = m
            out[i] = equity
        return out

    @compile
    def calc_tick_future_ret_full(pos, pos_ok, bid, bid_ok, ask, ask_ok, init_cash, multiplier, c_rate, blowup,
                                  percent):
        """(unrealized, realized, open price) after each tick's mark and before its own trade, of
        positions in lots with the open price averaged over the lots added."""
        n = pos.shape[0]
        unrealized, realized_out, open_out = np.empty(n), np.empty(n), np.empty(n)
        equity, realized, open_price, lots, last_mid = init_cash, 0.0, math.nan, 0.0, math.nan
        for i in range(n):
            if not (pos_ok[i] and bid_ok[i] and ask_ok[i]):
                unrealized[i], realized_out[i], open_out[i] = equity - init_cash, realized, open_price
                continue
            if blowup and equity < 0.0:
                unrealized[i], realized_out[i], open_out[i] = 0.0, realized, open_price
                continue
            v, b, a = pos[i], bid[i], ask[i]
            m = (b + a) * 0.5
            if lots != 0.0 and not math.isnan(last_mid):
                equity += lots * (m - last_mid) * multiplier
            unrealized[i], realized_out[i], open_out[i] = equity - init_cash, realized, open_price
            if v != lots:
                d = v - lots
                if d > 0.0:
                    p, h = a, a - m
                else:
                    p, h = b, m - b
                if lots == 0.0:
                    open_price = p
                elif v == 0.0:
                    realized += lots * (p - open_price) * multiplier
                    open_price = math.nan
                elif signum(v) != signum(lots):
                    realized += lots * (p - open_price) * multiplier
                    open_price = p
                elif abs(lots) > abs(v):
                    realized += (lots - v) * (p - open_price) * multiplier
                else:
                    open_price = (abs(lots) * open_price + abs(d) * p) / abs(v)
                equity -= commission(percent, multiplier, c_rate, abs(d), p, h)
                if percent:
                    realized -= abs(d) * p * c_rate * multiplier
                else:
                    realized -= abs(d) * c_rate
                lots = v
            last_mid = m
        return unrealized, realized_out, open_out

    @compile
    def to_trades(pos, pos_ok, times, price):
        """(time, buy, price, num) of each change of a valid position from the previous valid one
        (the first is the baseline; NaN trades nothing and is the next baseline)."""
        n = pos.shape[0]
        t_out = np.empty(n, np.int64)
        buy = np.empty(n, np.bool_)
        p_out = np.empty(n)
        num = np.empty(n)
        k = 0
        last = math.nan
        for i in range(n):
            if not pos_ok[i]:
                continue
            v = pos[i]
            if v > last:
                t_out[k], buy[k], p_out[k], num[k] = times[i], True, price[i], v - last
                k += 1
            elif v < last:
                t_out[k], buy[k], p_out[k], num[k] = times[i], False, price[i], last - v
                k += 1
            last = v
        return t_out[:k], buy[:k], p_out[:k], num[:k]

    return SimpleNamespace(
        powi=powi, tick_up_prob=tick_up_prob, divide=divide, sign=sign, lookup=lookup, scores=scores, boll=boll,
        auto_boll=auto_boll, delay_boll=delay_boll, auto_tangqian=auto_tangqian, martingale=martingale,
        fix_time=fix_time, prob_threshold=prob_threshold, binary_pattern_vote=binary_pattern_vote,
        binary_consecutive_prop=binary_consecutive_prop, calc_future_ret=calc_future_ret,
        calc_tick_future_ret=calc_tick_future_ret, calc_tick_future_ret_full=calc_tick_future_ret_full,
        to_trades=to_trades)


PLAIN = rules()
powi = PLAIN.powi


# -- adapters between the tests' lists (None for a null) and the models' arrays -----------------

def column(values):
    """(values, valid) arrays of a list with None for a null."""
    valid = np.array([v is not None for v in values], dtype=np.bool_)
    x = np.array([math.nan if v is None else v for v in values], dtype=np.float64)
    return x, valid


FILTER_CODES = {True: 1, False: 0, None: -1}


NO_FILTERS = np.zeros((4, 0), dtype=np.int8)


def filter_codes(filters, rows):
    """The four filter lists (True, False or None a row) as codes."""
    if filters is None:
        return NO_FILTERS
    return np.array([[FILTER_CODES[v] for v in f] for f in filters], dtype=np.int8).reshape(4, rows)


def listed(out):
    """A result array as the list Polars gives back: a NaN position is a null."""
    return [None if math.isnan(v) else float(v) for v in out]


def sizing(pos_map):
    """(ext, factors, k) of a position map; without one, the default map remembers 3 trades."""
    if pos_map is None:
        bounds, factors, k = [-4, -2, 2], [1.0, 0.75, 0.5, 0.25], 3
    else:
        bounds, factors = pos_map
        bounds = [int(b) for b in bounds]
        k = max(abs(b) for b in bounds)
    ext = np.array([-(2**31), *bounds, 2**31 - 1], dtype=np.int64)
    return ext, np.array(factors, dtype=np.float64), k


def half_life(x, min_periods=None):
    """The half-life search with NumPy's correlation (NaN for a flat side or too few pairs), on a
    Float64 array with NaN for a null."""
    n = len(x)
    need = max(n // 2 if min_periods is None else min_periods, 2)

    def rho(g):
        if g >= n:
            return math.nan
        a, b = x[g:], x[:-g]
        ok = ~(np.isnan(a) | np.isnan(b))
        a, b = a[ok], b[ok]
        if len(a) < need or a.var() <= 1e-14 or b.var() <= 1e-14:
            return math.nan
        return np.corrcoef(a, b)[0, 1]

    lo, g = 0, 1
    while True:
        r = rho(g)
        if not r > 0.5:
            hi = g
            break
        lo, g = g, g * 2
    hi = min(n - 1, hi)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        r = rho(mid)
        if r < 0.5:
            hi = mid
        elif r > 0.5:
            lo = mid
        else:
            return mid
    return hi


def none_as_nan(level):
    return math.nan if level is None else float(level)


def band_positions(name, values, filters=None, *, params, min_periods=None, pos_map=None, delay_open=False,
                   zscore=True, long_signal, short_signal, close_signal):
    """The positions of boll, auto_boll, delay_boll or auto_tangqian as a list, from the lists and
    keywords the Python function takes."""
    x, valid = column(values)
    codes = filter_codes(filters, len(values))
    window, open_w, stop_w = params[0], float(params[1]), float(params[2])
    min_periods = window // 2 if min_periods is None else min_periods
    signals = (float(long_signal), float(short_signal), float(close_signal))
    if name == "boll":
        out = PLAIN.boll(x, valid, codes, window, min_periods, open_w, stop_w, none_as_nan(params[3]), delay_open,
                         zscore, *signals)
    elif name == "delay_boll":
        out = PLAIN.delay_boll(x, valid, codes, window, min_periods, open_w, stop_w, float(params[3]),
                               none_as_nan(params[4]), *signals)
    elif name == "auto_boll":
        out = PLAIN.auto_boll(x, valid, codes, window, min_periods, open_w, stop_w, *sizing(pos_map), delay_open,
                              *signals)
    else:
        out = PLAIN.auto_tangqian(x, valid, codes, window, min_periods, open_w, stop_w, *sizing(pos_map), *signals,
                                  np.zeros(0, np.bool_))
    return listed(out)


def band_scores(values, window, min_periods, zscore):
    """(scored, score) per row of the band strategies, the score None where not scored."""
    x, valid = column(values)
    scored, z = PLAIN.scores(x, valid, window, window // 2 if min_periods is None else min_periods, zscore)
    return [(bool(s), float(v) if s else None) for s, v in zip(scored, z)]


def channel_scored(values, window, min_periods):
    """Whether auto_tangqian scores each row."""
    x, valid = column(values)
    scored = np.zeros(len(values), np.bool_)
    PLAIN.auto_tangqian(x, valid, NO_FILTERS, window, window // 2 if min_periods is None else min_periods, 0.0, 0.0,
                        *sizing(None), 1.0, -1.0, 0.0, scored)
    return [bool(s) for s in scored]


FLOAT_EDGES = (-1.7976931348623157e308, 1.7976931348623157e308)


def sizing_positions(name, values, filters=None, **kw):
    """The positions of martingale, fix_time or prob_threshold as a list, from the lists and
    keywords the Python function takes (nulls as None)."""
    x, valid = column(values)
    codes = filter_codes(filters, len(values))
    if name == "martingale":
        step = kw.get("step")
        add_up = kw.get("win_p_addup") is not None
        out = PLAIN.martingale(x, valid, codes, kw["n"], 1 if step is None else step, float(kw["init_pos"]), add_up,
                               float(kw["win_p_addup"] if add_up else 0.0),
                               float(0.0 if add_up else kw["pos_mul"]), float(kw["take_profit"]), float(kw["b"]))
    elif name == "fix_time":
        bounds, positions = kw.get("pos_map") or ([-1.5, 1.5], [-1.0, 0.0, 1.0])
        ext = np.array([FLOAT_EDGES[0], *bounds, FLOAT_EDGES[1]], dtype=np.float64)
        out = PLAIN.fix_time(x, valid, codes, kw["n"], kw.get("extend_time", False), ext,
                             np.array(positions, dtype=np.float64))
    else:
        out = PLAIN.prob_threshold(x, valid, codes, *(float(t) for t in kw["thresholds"]), float(kw["per_hand"]),
                                   float(kw["max_hand"]))
    return listed(out)


def booleans(values):
    """(valid, value) arrays of a list of True, False and None."""
    valid = np.array([v is not None for v in values], dtype=np.bool_)
    return valid, np.array([v is True for v in values], dtype=np.bool_)


def pattern_vote(values, lookup_len, pattern_len, alpha, lam, predict_n=1):
    """binary_pattern_vote of a list, None where there is no vote."""
    return listed(PLAIN.binary_pattern_vote(*booleans(values), lookup_len, pattern_len, alpha, lam, predict_n))


def consecutive_prop(values, window, min_periods=None):
    """binary_consecutive_prop of a list, None where there is no share."""
    min_valid = window // 2 if min_periods is None else min(min_periods, window)
    return listed(PLAIN.binary_consecutive_prop(*booleans(values), window, min_valid))


NO_SPREAD = (np.zeros(0), np.zeros(0, dtype=np.bool_))


def bar_equity(pos, open_, close, spread=None, *, init_cash, multiplier, leverage, slippage=0.0, c_rate, blowup,
               commission_type):
    """calc_future_ret (or, given a spread list, calc_future_ret_with_spread) of lists."""
    spread = NO_SPREAD if spread is None else column(spread)
    out = PLAIN.calc_future_ret(*column(pos), *column(open_), *column(close), *spread, float(init_cash),
                                float(multiplier), float(leverage), float(slippage), float(c_rate), blowup,
                                commission_type == "pct")
    return out.tolist()


def tick_account(pos, bid, ask, *, init_cash, multiplier, c_rate, blowup, commission_type, signal_type=None,
                 breakdown=False):
    """calc_tick_future_ret of lists, or with `breakdown` the (unrealized, realized, open price)
    records of calc_tick_future_ret_full (the open price averaged; None while flat)."""
    terms = (float(init_cash), float(multiplier), float(c_rate), blowup, commission_type == "pct")
    quotes = (*column(pos), *column(bid), *column(ask))
    if breakdown:
        return list(zip(*(listed(a) for a in PLAIN.calc_tick_future_ret_full(*quotes, *terms))))
    return PLAIN.calc_tick_future_ret(*quotes, *terms, signal_type in ("fix", "fixed", "absolute")).tolist()


def trade_list(pos, times, price):
    """to_trades of lists (times as integers): (time, side, price, num) rows, None for a null."""
    price_valid = np.array([p is not None for p in price], dtype=np.bool_)
    stamps = np.array([0 if t is None else t for t in times], dtype=np.int64)
    rows = np.arange(len(pos), dtype=np.int64)
    row, buy, _, num = PLAIN.to_trades(*column(pos), rows, np.zeros(len(pos)))
    return [(None if times[r] is None else int(stamps[r]), "buy" if b else "sell",
             float(price[r]) if price_valid[r] else None, float(n)) for r, b, n in zip(row, buy, num)]


# -- a parameter sweep as the loop a researcher writes without one ------------------------------

def grid_combinations(grid):
    """The keyword dicts of a grid in its order: a dict of keyword -> values is the cartesian
    product in the dict's key order (the last key fastest); a list of dicts is taken as it is."""
    import itertools

    if isinstance(grid, dict):
        keys = list(grid)
        return [dict(zip(keys, values)) for values in itertools.product(*(grid[k] for k in keys))]
    return [dict(combination) for combination in grid]


def _keyword_value(value):
    # A tuple-valued keyword (params) becomes one list cell.
    return list(value) if isinstance(value, tuple) else value


def _per_period_sharpe(equity):
    """The mean over the standard deviation (ddof 1) of an equity column's returns, as the
    statistics take them (from each valid value above zero to the next valid value); NaN where
    undefined."""
    e = equity[~np.isnan(equity)] if equity.dtype.kind == "f" else equity
    before, after = e[:-1], e[1:]
    r = after[before > 0] / before[before > 0] - 1.0
    if r.size < 2 or not r.std(ddof=1) > 0:
        return float("nan")
    return float(r.mean() / r.std(ddof=1))


def sweep_reference(frame, strategy, grid, *, price, open, close, account, by=None, time=None,
                    periods_per_year=None, risk_free=0.0, paths=False):
    """One row per combination (per `by` value, in the order the values first appear, then the
    grid's order): the `by` value, the combination's keywords, then kestrel.stats.summary of its
    equity and positions. Each combination is its own query of single kestrel expressions:
    the strategy on `price`, shifted one row (decided at a close, traded at the next open), valued
    by calc_future_ret on `open` and `close` with the `account` keywords.

    With `paths`, returns (table, runs): runs[i] is the (positions, equity) pair of Series, named
    "pos" and "equity", of the table's row i, the positions as traded (after the shift)."""
    import polars as pl

    import kestrel

    combinations = grid_combinations(grid)
    keywords = list(dict.fromkeys(k for combination in combinations for k in combination))
    parts = [(None, frame)] if by is None else [
        (key[0], part) for key, part in frame.partition_by(by, maintain_order=True, as_dict=True).items()]
    rows, runs, summaries = [], [], []
    pos, equity = "_sweep_pos", "_sweep_equity"
    for key, part in parts:
        first_run = len(runs)
        for combination in combinations:
            signal = getattr(kestrel, strategy)(price, **combination)
            run = (part.with_columns(signal.shift(1, fill_value=0.0).alias(pos))
                   .with_columns(kestrel.calc_future_ret(pos, open, close, **account).alias(equity)))
            summaries.append(run.select(kestrel.stats.summary(equity, pos=pos, time=time,
                                                              periods_per_year=periods_per_year,
                                                              risk_free=risk_free)))
            rows.append({**({} if by is None else {by: key}),
                         **{k: _keyword_value(combination.get(k)) for k in keywords}})
            runs.append((run[pos].alias("pos"), run[equity].alias("equity")))
        # The deflated Sharpe ratio: against the best of the grid's per-period Sharpe ratios
        # expected by chance, from their variance (ddof 0) over this instrument's combinations.
        ratios = [_per_period_sharpe(e.to_numpy()) for _, e in runs[first_run:]]
        defined = [x for x in ratios if x == x]
        variance = float(np.var(defined)) if defined else 0.0
        for k, (_, e) in enumerate(runs[first_run:]):
            frame_of = e.to_frame()
            summaries[first_run + k] = summaries[first_run + k].with_columns(frame_of.select(
                psr=kestrel.stats.probabilistic_sharpe("equity"),
                dsr=kestrel.stats.deflated_sharpe("equity", trials=len(combinations), trial_variance=variance)))
    first = [] if by is None else [pl.Series(by, [row[by] for row in rows], dtype=frame.schema[by])]
    table = pl.DataFrame([*first, *(pl.Series(k, [row[k] for row in rows], strict=False) for k in keywords)])
    table = pl.concat([table, pl.concat(summaries)], how="horizontal") if summaries else table
    return (table, runs) if paths else table


# -- out-of-sample analyses as plain NumPy on a matrix of every combination's returns ----------

def path_returns(equity):
    """Combinations x rows of equity -> combinations x (rows - 1) returns: column j is the return
    that ends on row j + 1, NaN where the value before it is not above zero."""
    before, after = equity[:, :-1], equity[:, 1:]
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(before > 0, after / before - 1.0, np.nan)


def _count_mean(r):
    """Per row of `r`: the number of returns and their mean (NaN without one); NaN returns left out."""
    valid = ~np.isnan(r)
    n = valid.sum(axis=1).astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(valid, r, 0.0).sum(axis=1) / n
    return n, mean


def ratio_of(statistic, r, level, scale=1.0):
    """`statistic` ("sharpe", "sortino" or "mean") of each row of returns `r`: the mean less
    `level` over the standard deviation (ddof 1) or over the root mean square shortfall below
    `level`, times `scale`; NaN where undefined (no return, fewer than two for sharpe, a zero
    divisor)."""
    n, mean = _count_mean(r)
    with np.errstate(invalid="ignore", divide="ignore"):
        if statistic == "mean":
            return np.where(n > 0, mean, np.nan)
        if statistic == "sharpe":
            deviation = np.where(np.isnan(r), 0.0, r - mean[:, None])
            divisor = np.sqrt((deviation * deviation).sum(axis=1) / (n - 1))
            ok = (n >= 2) & (divisor > 0)
        else:
            below = np.minimum(np.where(np.isnan(r), 0.0, r - level), 0.0)
            divisor = np.sqrt((below * below).sum(axis=1) / n)
            ok = (n > 0) & (divisor > 0)
        return np.where(ok, (mean - level) / divisor * scale, np.nan)


def rank_from_best(values, i):
    """Where combination `i` stands among `values` (1 = the best): a defined value above an
    undefined one, the higher above the lower, and of equal ones (or two undefined) the earlier."""
    j = np.arange(values.size)
    if np.isnan(values[i]):
        beaten_by = ~np.isnan(values) | (j < i)
    else:
        beaten_by = ~np.isnan(values) & ((values > values[i]) | ((values == values[i]) & (j < i)))
    return 1 + int(beaten_by[j != i].sum())


def first_best(values):
    """The earliest combination with the highest defined value (0 when none is defined): the
    first in the order rank_from_best ranks them."""
    defined = ~np.isnan(values)
    # lexsort sorts by its last key first: defined ones first, then by descending value, then by
    # position.
    return int(np.lexsort((np.arange(values.size), -np.where(defined, values, 0.0), ~defined))[0])


def walk_forward_reference(returns, rows, train, test, statistic, periods_per_year, risk_free=0.0, step=None,
                           anchored=False):
    """Per fold (row windows, as walk_forward lays them out): (train window, test window, the
    chosen combination, its train score, its test rank from the best). A window [a, b) holds the
    returns that end on rows a + 1 .. b - 1 (columns a .. b - 2 of `returns`)."""
    step = test if step is None else step
    level = risk_free / periods_per_year
    scale = math.sqrt(periods_per_year)
    folds = []
    k = 0
    while k * step + train < rows:
        start = k * step
        a, b = (0 if anchored else start), start + train
        c, d = b, min(b + test, rows)
        scores = ratio_of(statistic, returns[:, a:b - 1], level, scale)
        choice = first_best(scores)
        tested = ratio_of(statistic, returns[:, c:d - 1], level, scale)
        folds.append(((a, b), (c, d), choice, float(scores[choice]), rank_from_best(tested, choice)))
        k += 1
    return folds


def cscv_reference(returns, blocks, metric, level=0.0):
    """Combinatorially symmetric cross-validation of the combinations' returns (combinations x
    returns, in time order): the returns cut into `blocks` contiguous blocks (the first
    R mod blocks one longer); for every choice of half the blocks (itertools.combinations
    order), `metric` in and out of sample, the in-sample best's out-of-sample rank r from the
    worst and the logit of r / (N + 1). Each block's count, mean, sum of squared deviations from
    its mean and squared shortfall below `level` are taken once; a split pools its blocks' (the
    squares about the pooled mean: those within each block, and each block's mean's distance
    from the pooled one), so that returns all 0 pool to a deviation of exactly 0. Returns the dict
    overfitting returns."""
    import itertools

    combos, count = returns.shape
    size, extra = divmod(count, blocks)
    edges = np.concatenate(([0], np.cumsum([size + (b < extra) for b in range(blocks)])))

    def block_sums(r):
        n, mean = _count_mean(r)
        valid = ~np.isnan(r)
        deviation = np.where(valid, r - mean[:, None], 0.0)
        below = np.minimum(np.where(valid, r - level, 0.0), 0.0)
        return [n, np.nan_to_num(mean), (deviation * deviation).sum(axis=1), (below * below).sum(axis=1)]

    # returns[:, a:b] is a view: the temporaries are one block large.
    sums = np.array([block_sums(returns[:, a:b]) for a, b in zip(edges[:-1], edges[1:])])  # blocks x 4 x combos

    def measure(chosen):
        n_b, mean_b, m2_b, short_b = sums[chosen].transpose(1, 0, 2)
        n = n_b.sum(axis=0)
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = (n_b * mean_b).sum(axis=0) / n
            if metric == "mean":
                return np.where(n > 0, mean, np.nan)
            if metric == "sharpe":
                spread = np.where(n_b > 0, mean_b - mean, 0.0)
                divisor = np.sqrt((m2_b.sum(axis=0) + (n_b * spread * spread).sum(axis=0)) / (n - 1))
                ok = (n >= 2) & (divisor > 0)
            else:
                divisor = np.sqrt(short_b.sum(axis=0) / n)
                ok = (n > 0) & (divisor > 0)
            return np.where(ok, (mean - level) / divisor, np.nan)

    logits, chosen_in, chosen_out = [], [], []
    for inside in itertools.combinations(range(blocks), blocks // 2):
        outside = [b for b in range(blocks) if b not in inside]
        metric_in, metric_out = measure(list(inside)), measure(outside)
        best = first_best(metric_in)
        w = (combos + 1 - rank_from_best(metric_out, best)) / (combos + 1.0)
        logits.append(math.log(w / (1.0 - w)))
        chosen_in.append(metric_in[best])
        chosen_out.append(metric_out[best])
    x, y = np.array(chosen_in), np.array(chosen_out)
    both = ~np.isnan(x) & ~np.isnan(y)
    slope = intercept = None
    if both.sum() >= 2 and x[both].max() > x[both].min():
        xs, ys = x[both], y[both]
        dx = xs - xs.mean()
        slope = float((dx * (ys - ys.mean())).sum() / (dx * dx).sum())
        intercept = float(ys.mean() - slope * xs.mean())
    return {"pbo": float(np.mean(np.array(logits) <= 0.0)), "logits": logits, "slope": slope,
            "intercept": intercept, "prob_oos_loss": float(np.mean(y < 0.0)), "splits": len(logits),
            "combinations": combos}
