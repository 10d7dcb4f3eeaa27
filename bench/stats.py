"""Figures from hyperfine's JSON results, shared by versus.sh and tree.sh.

A ratio of two commands' times is the ratio of their medians, with the range
from the quartiles: the low end sets the first command's lower quartile
against the second's upper one, the high end the other way round.
"""
import json
import statistics


def times(path):
    """Each command's sorted run times in seconds, by its name."""
    return {r["command"]: sorted(r["times"]) for r in json.load(open(path))["results"]}


def quartiles(t):
    q = statistics.quantiles(t, n=4)
    return q[0], statistics.median(t), q[2]


def ratio(over, under):
    """over's time / under's time: above 1 means under is faster."""
    o1, o2, o3 = quartiles(over)
    u1, u2, u3 = quartiles(under)
    return f"{o2 / u2:5.2f} ({o1 / u3:4.2f}-{o3 / u1:4.2f})"
