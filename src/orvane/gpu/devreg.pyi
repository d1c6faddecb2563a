# Type stubs for orvane.gpu.devreg, the registry of GPU back-ends.
from collections.abc import Iterable
from typing import ClassVar, Final, Literal

__all__ = ["GPUBackendKind", "GPUBackendInfo", "GPUBackend", "GPUBackendRegistry"]

class GPUBackendKind:
    # read-only once created
    __slots__ = ("name", "value")
    name: str
    value: Literal["cuda", "rocm", "oneapi", "cpu"]
    CUDA: ClassVar[GPUBackendKind]
    ROCm: ClassVar[GPUBackendKind]
    oneAPI: ClassVar[GPUBackendKind]
    CPU: ClassVar[GPUBackendKind]
    def __init__(self, name: str, value: str) -> None: ...
    @classmethod
    def members(cls) -> tuple[GPUBackendKind, GPUBackendKind, GPUBackendKind, GPUBackendKind]: ...
    @classmethod
    def from_value(cls, value: str) -> GPUBackendKind: ...

class GPUBackendInfo:
    __slots__ = ("kind", "version", "device_count", "memory_gb", "devices")
    kind: GPUBackendKind
    version: str
    device_count: int
    memory_gb: float
    devices: tuple[str, ...]
    def __init__(
        self,
        kind: GPUBackendKind,
        version: str = "",
        device_count: int = 0,
        memory_gb: float = 0.0,
        devices: Iterable[str] = (),
    ) -> None: ...

class GPUBackend:
    __slots__ = ("info",)
    info: GPUBackendInfo
    def __init__(self, info: GPUBackendInfo) -> None: ...
    @property
    def kind(self) -> GPUBackendKind: ...
    @property
    def is_gpu(self) -> bool: ...

class GPUBackendRegistry:
    @classmethod
    def detect_available_backends(cls) -> dict[GPUBackendKind, GPUBackendInfo]: ...
    @classmethod
    def get_best_available(cls) -> GPUBackend: ...
