"""Runs workers on several threads released together, for the stress tests
and the threaded fuzzing."""

import os
import random
import threading
import time

SECONDS = float(os.environ.get("ORVANE_STRESS_SECONDS") or 1.0)
THREADS = 4


def _report(name, threads, seconds):
    path = os.environ.get("ORVANE_STRESS_REPORT")
    if path:
        with open(path, "a") as f:
            f.write(f"{name} {threads} {seconds:.2f}\n")


def hammer(*workers, seconds=SECONDS):
    """Run each worker(stop, rng) on its own thread, all released together by
    a barrier; stop() turns true after `seconds`. Returns the workers' results
    in order; re-raises the first error of any worker."""
    barrier = threading.Barrier(len(workers))
    results = [None] * len(workers)
    errors = []
    deadline = [0.0]

    def stop():
        return time.monotonic() >= deadline[0]

    def run(i, fn):
        rng = random.Random(i)
        try:
            barrier.wait()
            results[i] = fn(stop, rng)
        except BaseException as exc:  # reported to the test below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i, fn)) for i, fn in enumerate(workers)]
    deadline[0] = time.monotonic() + seconds + 0.05
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=seconds + 120)
    assert not any(t.is_alive() for t in threads), "a worker hung"
    _report(os.environ.get("PYTEST_CURRENT_TEST", "?").split(" ")[0], len(workers), seconds)
    if errors:
        raise errors[0]
    return results
