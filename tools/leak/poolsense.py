"""Leak cases for orvane.plugins.analyzer.poolsense."""

from leakcheck import expect
from orvane.plugins.analyzer import poolsense as m


class FloatLike:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Items:
    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class Half:
    def __radd__(self, other):
        return other + 0.5


class Defaulting(dict):
    def __contains__(self, key):
        return True

    def __missing__(self, key):
        return 0.25


class NoTruth:
    def __bool__(self):
        raise ValueError("undecided")


def sample(parallel=0.5, cpu=0.5, memory=0.5):
    return {"parallelization_potential": parallel, "cpu_intensity": cpu, "memory_intensity": memory}


def cases():
    hist = [(float(i), 100.0 - i) for i in range(20)]
    mixed = [(i, FloatLike(50.0)) for i in range(10)] + [[i, 60] for i in range(10)] + [Items(1.0, 2.0)] * 3
    short = [(1.0, 2.0, 3.0)] + hist
    deg = m.detect_performance_degradation
    yield "degradation", lambda: deg(hist, 200.0, 0.15, 5.0)
    yield "degradation mixed entries", lambda: deg(mixed, 100.0, 0.15, 0.0)
    yield "degradation None", lambda: deg(None, 100.0, 0.15, 0.0)
    yield "degradation keywords", lambda: deg(performance_history=hist, baseline_performance=1.0, threshold=0.1,
                                              window_start_time=0.0)
    yield "degradation not a list", expect(TypeError, deg, (), 1.0, 0.1, 0.0)
    yield "degradation bad float", expect(TypeError, deg, hist, "x", 0.1, 0.0)
    yield "degradation too many", expect(ValueError, deg, short, 1.0, 0.1, 0.0)
    yield "degradation need more", expect(ValueError, deg, [Items(1.0)] + hist, 1.0, 0.1, 0.0)
    yield "degradation bad metric", expect(TypeError, deg, [(0.0, "x")] + hist, 1.0, 0.1, 0.0)
    yield "degradation not iterable", expect(TypeError, deg, [None] + hist, 1.0, 0.1, 0.0)
    yield "degradation missing arg", expect(TypeError, deg, hist, 1.0)

    trend = m.calculate_performance_trend
    yield "trend", lambda: trend(hist, 3.0)
    yield "trend mixed entries", lambda: trend(mixed, 0.0)
    yield "trend None", lambda: trend(None, 0.0)
    yield "trend bad entry", expect(ValueError, trend, short, 0.0)
    yield "trend not a list", expect(TypeError, trend, "ab", 0.0)
    yield "trend bad float", expect(TypeError, trend, hist, None)
    yield "trend overflow", expect(OverflowError, trend, [(10**400, 1.0)] + hist, 0.0)

    work = m.detect_workload_characteristics_change
    samples = [sample(0.1)] * 3 + [sample(0.5)] * 3
    odd = [sample(0.1, True, 2**62)] * 3 + [sample(Half())] * 2 + [Defaulting()]
    yield "workload", lambda: work(samples)
    yield "workload threshold", lambda: work(samples, 0.5)
    yield "workload generic values", lambda: work(odd)
    yield "workload short", lambda: work(samples[:5])
    yield "workload missing key", lambda: work(samples[:5] + [{"cpu_intensity": 1.0}])
    yield "workload None", expect(TypeError, work, None, 0.25)
    yield "workload not a list", expect(TypeError, work, (1.5,))
    yield "workload not a dict", expect(TypeError, work, samples[:5] + [[1]])
    yield "workload None entry", expect(TypeError, work, samples[:5] + [None])
    yield "workload bad value", expect(TypeError, work, samples[:5] + [sample(cpu="x")])
    yield "workload complex value", expect(TypeError, work, samples[:5] + [sample(cpu=1j)])
    yield "workload bad threshold", expect(TypeError, work, samples, "x")

    dom = m.detect_dominant_pattern
    # pattern names made here, not interned constants: counted objects
    a, b, c = ("".join(["pattern ", name]) for name in "abc")
    pats = [a, b, a, b, c] * 4
    wide = ["".join(["p", str(i % 40)]) for i in range(400)]
    yield "dominant", lambda: dom(pats)
    yield "dominant window", lambda: dom(pats, 3)
    yield "dominant wide window", lambda: dom(wide, 400)
    yield "dominant None winner", lambda: dom([None, None, a])
    yield "dominant empty", lambda: dom([], 5000)
    yield "dominant zero window", lambda: dom(pats, 0)
    yield "dominant float window", lambda: dom(pats, 2.5)
    yield "dominant None", expect(TypeError, dom, None, 5000)
    yield "dominant not a list", expect(TypeError, dom, (a,))
    yield "dominant not a str", expect(TypeError, dom, [a, 1.5])
    yield "dominant not a str wide", expect(TypeError, dom, wide + [b"x"], 400)
    yield "dominant window overflow", expect(OverflowError, dom, pats, 2**31)
    yield "dominant window type", expect(TypeError, dom, pats, "5")

    ben = m.is_adaptation_beneficial
    yield "beneficial same", lambda: ben("slab", "slab", 0.9, 0.9, 1.0, 1)
    yield "beneficial trigger 0", lambda: ben("a", "b", 0.51, 0.6, 1.0, 0)
    yield "beneficial estimate", lambda: ben("a", None, 1.2, 0.7, 1.0, 2, 1.1, 0.6)
    yield "beneficial no estimate", lambda: ben("a", "b", 0.61, 0.7, 0.0, 2.5)
    yield "beneficial bad pool", expect(TypeError, ben, 1, "b", 0.9, 0.9, 1.0, 1)
    yield "beneficial bad recommended", expect(TypeError, ben, "a", 2, 0.9, 0.9, 1.0, 1)
    yield "beneficial bad trigger", expect(TypeError, ben, "a", "b", 0.9, 0.9, 1.0, None)
    yield "beneficial trigger overflow", expect(OverflowError, ben, "a", "b", 0.9, 0.9, 1.0, 2**40)
    yield "beneficial bad float", expect(TypeError, ben, "a", "b", 0.9, 0.9, 1.0, 1, "x")
    yield "beneficial missing arg", expect(TypeError, ben, "a", "b", 0.9)

    yield "skip", lambda: m.should_skip_adaptation(100.0, 129.9, 30.0)
    yield "skip ints", lambda: m.should_skip_adaptation(1000, 1300, 300)
    yield "skip bad float", expect(TypeError, m.should_skip_adaptation, 1.0, "x", 2.0)
    yield "skip bad keyword", expect(TypeError, m.should_skip_adaptation, 1.0, 2.0, 3.0, x=1)

    yield "pressure", lambda: m.detect_memory_pressure(810, 1000)
    yield "pressure threshold", lambda: m.detect_memory_pressure(50.0, 100.0, 0.4)
    yield "pressure zero peak", lambda: m.detect_memory_pressure(500, 0)
    yield "pressure bad float", expect(TypeError, m.detect_memory_pressure, None, 1000)

    yield "fragmentation", lambda: m.detect_fragmentation_threshold(0.31)
    yield "fragmentation threshold", lambda: m.detect_fragmentation_threshold(-0.5, -1.0)
    yield "fragmentation bad float", expect(TypeError, m.detect_fragmentation_threshold, "0.5 ")
    yield "fragmentation too many", expect(TypeError, m.detect_fragmentation_threshold, 1.5, 2.5, 3.5)

    urg = m.calculate_adaptation_urgency
    yield "urgency", lambda: urg(0.5, 0.5, 0.5, True)
    yield "urgency clamped", lambda: urg(-1.0, 2.0, float("nan"), [1.5])
    yield "urgency bad truth", expect(ValueError, urg, 0.1, 0.1, 0.1, NoTruth())
    yield "urgency bad float", expect(TypeError, urg, 0.1, "x", 0.1, True)

    score = m.score_pool_recommendation
    yield "score", lambda: score(1000, 1000, 1000, 1000)
    yield "score clamped", lambda: score(-1.0, 2.0, 0.5, FloatLike(0.5))
    yield "score bad float", expect(TypeError, score, 1000, 1000, 1000, None)

    pred = m.predict_resource_requirements
    allocs = [(float(i), 1000) for i in range(200)]
    yield "predict", lambda: pred(allocs, 60.0)
    yield "predict saturated", lambda: pred(allocs, 1e15)
    yield "predict NaN", lambda: pred(allocs, float("nan"))
    yield "predict short", lambda: pred(allocs[:9], 1.0)
    yield "predict flat span", lambda: pred([(5.0, 1)] * 10, 1.0)
    generic = allocs[:2] + [Items(2.0, 1), {0: 1.0, 1: 2.0}] + allocs[4:20]
    yield "predict generic entries", lambda: pred(generic, 1.0)
    yield "predict None", expect(TypeError, pred, None, 1.0)
    yield "predict not a list", expect(TypeError, pred, (), 1.0)
    yield "predict bad horizon", expect(TypeError, pred, allocs, "x")
    yield "predict empty first", expect(IndexError, pred, [()] + allocs, 1.0)
    yield "predict empty last", expect(IndexError, pred, allocs + [[]], 1.0)
    yield "predict not subscriptable", expect(TypeError, pred, [5] + allocs, 1.0)
    yield "predict bad size", expect(TypeError, pred, allocs[:5] + [(6.0, "x")] + allocs[6:], 1.0)
    yield "predict bad entry", expect(ValueError, pred, allocs[:5] + [(6.0, 1, 2)] + allocs[6:], 1.0)
