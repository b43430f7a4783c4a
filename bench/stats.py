"""The few statistics the benchmark takes of its runs."""

INF = float('inf')


def percentile(sorted_values, p):
    if not sorted_values:
        return float('nan')
    i = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[i]


def median(values):
    s = sorted(values)
    if not s:
        return float('nan')
    m = len(s) // 2
    return s[m] if len(s) % 2 else (s[m - 1] + s[m]) / 2.0


def drift_per_call(late):
    """Least-squares slope of lateness against the call's index (us)."""
    n = len(late)
    if n < 2:
        return 0.0
    mx, my = (n - 1) / 2.0, sum(late) / n
    sxy = sum((k - mx) * (y - my) for k, y in enumerate(late))
    sxx = sum((k - mx) ** 2 for k in range(n))
    return sxy / sxx
