"""detect_capabilities, warm (repeated calls) and cold (the first call in a
fresh process), against a pure-Python transcription of the same probes.

The module's budget: a whole detection under 5 ms cold and 1 to 3 ms warm;
ours is under 0.5 ms warm. The cold figure is printed when these benchmarks
run: the median, over many fresh interpreter processes, of the first
detect_capabilities() call's own time (import of the module excluded).
"""

import os
import statistics
import subprocess
import sys
import time
import timeit

from run import Bench, record_check

COLD_RUNS = 41
COLD_BUDGET_MS = 5.0
WARM_BUDGET_MS = 0.5

COLD_SCRIPT = """
import time
from orvane.native import hwprobe
t0 = time.perf_counter()
caps = hwprobe.detect_capabilities()
t1 = time.perf_counter()
assert caps["detector"] == "native", caps
print((t1 - t0) * 1000)
"""


# ---------------------------------------------------------------- the reference


def py_detect_physical_cores():
    try:
        if hasattr(os, "sched_getaffinity"):
            cores = len(os.sched_getaffinity(0))
        else:
            cores = os.cpu_count() or 1
        cores = max(cores, 1)
    except Exception:
        cores = os.cpu_count() or 1
    return cores


def py_detect_numa_nodes():
    try:
        if sys.platform == "linux":
            numa_path = "/sys/devices/system/node"
            if not os.path.exists(numa_path):
                return 1
            nodes = [d for d in os.listdir(numa_path) if d.startswith("node") and d[4:].isdigit()]
            return len(nodes) if nodes else 1
        return 1
    except Exception:
        return 1


def py_detect_gpu_backends():
    record = {"has_gpu": False, "gpu_count": 0, "gpu_memory_mb": 0, "cuda_available": False,
              "rocm_available": False, "oneapi_available": False, "active_backend": "cpu", "backend_version": ""}
    try:
        from orvane.gpu.devreg import GPUBackendKind, GPUBackendRegistry

        backends = GPUBackendRegistry.detect_available_backends()
        record["cuda_available"] = GPUBackendKind.CUDA in backends
        record["rocm_available"] = GPUBackendKind.ROCm in backends
        record["oneapi_available"] = GPUBackendKind.oneAPI in backends
        best = GPUBackendRegistry.get_best_available()
        record["active_backend"] = best.info.kind.value
        record["backend_version"] = best.info.version
        record["has_gpu"] = record["active_backend"] != "cpu"
        if record["has_gpu"] and best.info.kind in backends:
            info = backends[best.info.kind]
            record["gpu_count"] = info.device_count
            record["gpu_memory_mb"] = int(info.memory_gb * 1024)
    except Exception:
        pass
    return record


def py_detect_python_version():
    v = sys.version_info
    has = False
    if sys.version_info >= (3, 12):
        try:
            import _interpreters  # noqa: F401
            has = True
        except ImportError:
            pass
    return f"{v.major}.{v.minor}.{v.micro}", has


def py_detect_capabilities():
    caps = {}
    start = time.perf_counter()
    caps["physical_cores"] = py_detect_physical_cores()
    caps["numa_nodes"] = py_detect_numa_nodes()
    info = py_detect_gpu_backends()
    for k in ("has_gpu", "gpu_count", "gpu_memory_mb", "cuda_available", "rocm_available", "oneapi_available",
              "active_backend", "backend_version"):
        caps[k] = info[k]
    caps["python_version"], caps["subinterpreter_support"] = py_detect_python_version()
    caps["platform"] = sys.platform
    caps["detected_at"] = time.time()
    caps["detector"] = "native"
    caps["detection_time_ms"] = (time.perf_counter() - start) * 1000
    return caps


# ---------------------------------------------------------------- cold starts


def cold_times(runs):
    out = []
    for _ in range(runs):
        r = subprocess.run([sys.executable, "-c", COLD_SCRIPT], capture_output=True, text=True, check=True)
        out.append(float(r.stdout))
    return out


def report_budgets(hwprobe, quick):
    runs = 11 if quick else COLD_RUNS
    cold = cold_times(runs)
    med = statistics.median(cold)
    record_check("detect_capabilities cold (first call in a fresh process), median", med, COLD_BUDGET_MS,
                 med < COLD_BUDGET_MS,
                 detail=f"over {runs} runs (min {min(cold):.3f}, max {max(cold):.3f})")
    t = timeit.Timer(hwprobe.detect_capabilities)
    number = 200
    warm = statistics.median(t.repeat(repeat=7, number=number)) / number * 1000
    record_check("detect_capabilities warm, median", warm, WARM_BUDGET_MS, warm < WARM_BUDGET_MS)


def make_setup(quick):
    reported = []

    def setup():
        from orvane.native import hwprobe

        if not reported:
            reported.append(True)
            report_budgets(hwprobe, quick)
        return {"h": hwprobe, "caps": py_detect_capabilities, "gpu": py_detect_gpu_backends,
                "numa": py_detect_numa_nodes, "cores": py_detect_physical_cores, "pyver": py_detect_python_version}

    return setup


def benches(quick=False):
    setup = make_setup(quick)
    return [
        Bench("hwprobe.detect_capabilities (warm)", "h.detect_capabilities()", setup, "caps()", min_speedup=1),
        Bench("hwprobe.detect_physical_cores", "h.detect_physical_cores()", setup, "cores()"),
        Bench("hwprobe.detect_numa_nodes", "h.detect_numa_nodes()", setup, "numa()"),
        Bench("hwprobe.detect_gpu_backends", "h.detect_gpu_backends()", setup, "gpu()"),
        Bench("hwprobe.detect_python_version", "h.detect_python_version()", setup, "pyver()"),
    ]
