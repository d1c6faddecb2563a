# Type stubs for the extension module orvane.native.hwprobe.
# The docstrings are the module's own, written in by tools/stubdocs.py.
"""Capability detection: processors, NUMA nodes, GPU back-ends, interpreter version and sub-interpreter support."""
from typing import Any, NotRequired, TypedDict, type_check_only

# The two records below exist for type checkers only: at run time the functions
# return plain dicts with these keys, in this order.

@type_check_only
class GPURecord(TypedDict):
    has_gpu: bool
    gpu_count: int
    gpu_memory_mb: int
    cuda_available: bool
    rocm_available: bool
    oneapi_available: bool
    active_backend: str
    backend_version: str

@type_check_only
class CapabilityReport(TypedDict):
    physical_cores: int
    numa_nodes: int
    has_gpu: bool
    gpu_count: int
    gpu_memory_mb: int
    cuda_available: bool
    rocm_available: bool
    oneapi_available: bool
    active_backend: str
    backend_version: str
    python_version: str
    subinterpreter_support: bool
    platform: str
    detected_at: float
    detector: str
    # only in the fallback report (detector "native_fallback"): the error's text
    error: NotRequired[str]
    detection_time_ms: float

def detect_physical_cores() -> int:
    """Number of processors this process may use (its affinity set, else os.cpu_count()), at least 1."""
def detect_numa_nodes() -> int:
    """Number of NUMA nodes (the nodeN entries of /sys/devices/system/node on Linux, GetNumaHighestNodeNumber on Windows), at least 1."""
def detect_gpu_backends() -> GPURecord:
    """The GPU record: has_gpu, gpu_count, gpu_memory_mb, cuda_available, rocm_available, oneapi_available, active_backend, backend_version; from orvane.gpu.devreg, else from nvidia-smi."""
def detect_python_version() -> tuple[str, bool]:
    """(version_string, has_subinterpreters): 'major.minor.micro' and whether the interpreter's sub-interpreter module imports."""
def detect_capabilities() -> CapabilityReport:
    """The capability report: cores, NUMA nodes, the GPU record, Python version, sub-interpreter support, platform, detected_at, detector and detection_time_ms. On an error, a fallback report with detector 'native_fallback' and the error's text under 'error'."""

__test__: dict[str, Any]
