# Type stubs for the extension module orvane.native.hwprobe.
# The docstrings live in the module itself.
from typing import Any, NotRequired, TypedDict

# The two records below exist for type checkers only: at run time the functions
# return plain dicts with these keys, in this order.

class GPURecord(TypedDict):
    has_gpu: bool
    gpu_count: int
    gpu_memory_mb: int
    cuda_available: bool
    rocm_available: bool
    oneapi_available: bool
    active_backend: str
    backend_version: str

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

def detect_physical_cores() -> int: ...
def detect_numa_nodes() -> int: ...
def detect_gpu_backends() -> GPURecord: ...
def detect_python_version() -> tuple[str, bool]: ...
def detect_capabilities() -> CapabilityReport: ...

__test__: dict[str, Any]
