"""Random operation sequences on FastRedBlackTree against a plain Python model."""

import sys

import hypothesis.strategies as st
from hypothesis import HealthCheck, settings
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from blockfit_reference import TreeModel, check_shape
from orvane.memory.blockfit import FastRedBlackTree
from orvane.memory.blockrec import MemoryBlock

# Few sizes, so that chains form and sizes come and go; a few at the top of
# the unsigned 64-bit range, where a signed comparison would go wrong.
SIZES = st.one_of(st.integers(0, 40), st.sampled_from([2**63 - 1, 2**63, 2**64 - 2, 2**64 - 1]))
REQUESTS = st.one_of(SIZES, st.integers(-3, -1))
# Equal records that are distinct objects: deletes match by equality, and the
# answers must be the very objects stored. Drawn as indexes, so that the
# engine holds no references to them.
POOL = [MemoryBlock(offset, 8) for offset in range(6) for _ in range(2)]
BLOCKS = st.integers(0, len(POOL) - 1)


def refcounts():
    return [sys.getrefcount(b) for b in POOL]


class TreeMachine(RuleBasedStateMachine):
    @initialize(rate=st.sampled_from([0, 1, 3, 100]))
    def start(self, rate):
        self.tree = FastRedBlackTree(rate)
        self.model = TreeModel(rate)

    def occurrences(self):
        held = {}
        for blocks in self.model.sizes.values():
            for b in blocks:
                held[id(b)] = held.get(id(b), 0) + 1
        return [held.get(id(b), 0) for b in POOL]

    def apply(self, tree_op, model_op, check):
        """Run the tree's operation, then the model's, and compare the answers.
        Then check that the references to the pool changed exactly as the
        contents did: the tree and the model each hold one per stored
        occurrence, and the model's answer (still alive) holds its own."""
        held_before = self.occurrences()
        counts_before = refcounts()
        got = tree_op()
        want = model_op()
        check(got, want)
        del got
        delta = [a - b for a, b in zip(refcounts(), counts_before)]
        items = [want] if isinstance(want, MemoryBlock) else [want[1]] if isinstance(want, tuple) else []
        expected = [2 * (a - b) + sum(x is p for x in items)
                    for a, b, p in zip(self.occurrences(), held_before, POOL)]
        assert delta == expected

    @rule(size=SIZES, block=BLOCKS)
    def insert(self, size, block):
        block = POOL[block]
        self.apply(lambda: self.tree.insert(size, block), lambda: self.model.insert(size, block),
                   lambda got, want: got is want)

    @rule(size=SIZES, block=BLOCKS)
    def delete(self, size, block):
        block = POOL[block]

        def check(got, want):
            assert got is want

        self.apply(lambda: self.tree.delete(size, block), lambda: self.model.delete(size, block), check)

    @precondition(lambda self: self.model.sizes)
    @rule(data=st.data())
    def delete_stored(self, data):
        size = data.draw(st.sampled_from(sorted(self.model.sizes)))
        stored = self.model.sizes[size]
        block = stored[data.draw(st.integers(0, len(stored) - 1))]

        def check(got, want):
            assert got is True and want is True

        self.apply(lambda: self.tree.delete(size, block), lambda: self.model.delete(size, block), check)

    @rule(size=REQUESTS)
    def remove_ge(self, size):
        def check(got, want):
            assert got == want and got[1] is want[1]

        self.apply(lambda: self.tree.remove_ge(size), lambda: self.model.remove_ge(size), check)

    @rule(size=REQUESTS)
    def find_best_fit(self, size):
        def check(got, want):
            assert got is want

        self.apply(lambda: self.tree.find_best_fit(size), lambda: self.model.find_best_fit(size), check)

    @rule(size=REQUESTS)
    def find_all_exact(self, size):
        got, want = self.tree.find_all_exact(size), self.model.find_all_exact(size)
        assert len(got) == len(want) and all(g is w for g, w in zip(got, want))

    @rule()
    def clear(self):
        self.apply(self.tree.clear, self.model.clear, lambda got, want: None)

    @rule()
    def reset_circuit_breaker(self):
        self.tree.reset_circuit_breaker()
        self.model.reset_circuit_breaker()

    @invariant()
    def same_contents_and_statistics(self):
        assert len(self.tree) == len(self.model)
        assert self.tree.get_size_distribution() == self.model.distribution()
        stats = self.tree.get_stats()
        del stats["height"]
        assert list(stats.items()) == list(self.model.expected_stats().items())
        check_shape(self.tree)


TreeMachine.TestCase.settings = settings(max_examples=150, stateful_step_count=60, deadline=None,
                                         suppress_health_check=[HealthCheck.too_slow])
test_tree_against_model = TreeMachine.TestCase
