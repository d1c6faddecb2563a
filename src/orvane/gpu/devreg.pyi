# Type stubs for orvane.gpu.devreg, the registry of GPU back-ends.
"""orvane.gpu.devreg: the registry of GPU back-ends.

``GPUBackendRegistry.detect_available_backends()`` finds which GPU back-ends
the machine offers from what the operating system exposes, and always offers
the processor back-end; ``get_best_available()`` picks the preferred one
(CUDA, then ROCm, then oneAPI, then the processor).

Detection (Linux; elsewhere only the processor back-end is reported):

- CUDA: the NVIDIA driver's ``/proc/driver/nvidia/gpus`` entries, or the
  ``/dev/nvidiaN`` device nodes next to ``/dev/nvidiactl``. Only then is the
  ``nvidia-smi`` tool run, to learn the memory sizes and the driver version.
- ROCm: an AMD display device (vendor 0x1002) under ``/sys/class/drm`` and the
  ``/dev/kfd`` compute node; memory from ``mem_info_vram_total``.
- oneAPI: an Intel display device (vendor 0x8086) under ``/sys/class/drm`` and
  a Level Zero loader library in one of the usual library directories.

On a machine where nothing points to a GPU, detection only reads a few paths:
it starts no child process. ``nvidia-smi`` gets at most 0.5 seconds. A memory
size that is not a finite, non-negative number of plausible magnitude (at most
1 PiB per device) counts as unknown: 0.

Each ``detect_available_backends()`` call probes again. ``get_best_available()``
reuses the detection that finished less than a second before it (so one
capability report, which asks for both, runs ``nvidia-smi`` once) and probes
otherwise.

The module imports only ``math``, ``os``, ``sys`` and ``time`` (and
``subprocess`` when an NVIDIA driver is present), so that it is cheap to import
on a cold start.
"""
from collections.abc import Iterable
from typing import ClassVar, Final, Literal

__all__ = ["GPUBackendKind", "GPUBackendInfo", "GPUBackend", "GPUBackendRegistry"]

class GPUBackendKind:
    """The kind of a back-end. Members: ``CUDA``, ``ROCm``, ``oneAPI``, ``CPU``;
    their ``value`` is the back-end's name: "cuda", "rocm", "oneapi", "cpu".
    """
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
    def members(cls) -> tuple[GPUBackendKind, GPUBackendKind, GPUBackendKind, GPUBackendKind]:
        """All kinds, in order of preference."""
    @classmethod
    def from_value(cls, value: str) -> GPUBackendKind:
        """The kind whose ``value`` is ``value`` ("cuda", "rocm", "oneapi", "cpu")."""

class GPUBackendInfo:
    """What was found of one back-end: its ``kind``, ``version`` (a string,
    empty when unknown), ``device_count``, ``memory_gb`` (the devices' total
    memory in GiB, 0.0 when unknown) and ``devices`` (device names).
    """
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
    """A back-end that can be used; ``info`` describes it."""
    __slots__ = ("info",)
    info: GPUBackendInfo
    def __init__(self, info: GPUBackendInfo) -> None: ...
    @property
    def kind(self) -> GPUBackendKind: ...
    @property
    def is_gpu(self) -> bool: ...

class GPUBackendRegistry:
    """The back-ends this machine offers. Class-level: there is one machine."""
    @classmethod
    def detect_available_backends(cls) -> dict[GPUBackendKind, GPUBackendInfo]:
        """{kind: GPUBackendInfo} of the available back-ends, in order of
        preference; the processor back-end (``GPUBackendKind.CPU``) is always
        there, last.
        """
    @classmethod
    def get_best_available(cls) -> GPUBackend:
        """The preferred available back-end: CUDA, then ROCm, then oneAPI, then
        the processor. Its ``info.kind.value`` is "cuda", "rocm", "oneapi" or "cpu".
        A detection by this class that finished less than a second ago is
        reused instead of probing again.
        """
