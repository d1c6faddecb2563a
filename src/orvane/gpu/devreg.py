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

import math
import os
import sys
import time

__all__ = ["GPUBackendKind", "GPUBackendInfo", "GPUBackend", "GPUBackendRegistry"]

# Where the probes look; tests point these at temporary trees.
_NVIDIA_PROC_GPUS = "/proc/driver/nvidia/gpus"
_NVIDIA_PROC_VERSION = "/proc/driver/nvidia/version"
_DEV = "/dev"
_DRM = "/sys/class/drm"
_KFD = "/dev/kfd"
_AMDGPU_VERSION = "/sys/module/amdgpu/version"
_LEVEL_ZERO_LOADERS = (
    "/usr/lib/x86_64-linux-gnu/libze_loader.so.1",
    "/usr/lib/aarch64-linux-gnu/libze_loader.so.1",
    "/usr/lib64/libze_loader.so.1",
    "/usr/lib/libze_loader.so.1",
    "/usr/local/lib/libze_loader.so.1",
)
_NVIDIA_SMI = "nvidia-smi"
_NVIDIA_SMI_TIMEOUT = 0.5  # seconds, as the capability report's own fallback

# Largest memory size believed for one device; above it the size is junk.
_MAX_DEVICE_MIB = 2 ** 30  # 1 PiB
_MAX_DEVICE_BYTES = _MAX_DEVICE_MIB * 1024 * 1024

# How long get_best_available() reuses the last detection, in seconds.
_REUSE_SECONDS = 1.0

_VENDOR_AMD = 0x1002
_VENDOR_INTEL = 0x8086


class GPUBackendKind:
    """The kind of a back-end. Members: ``CUDA``, ``ROCm``, ``oneAPI``, ``CPU``;
    their ``value`` is the back-end's name: "cuda", "rocm", "oneapi", "cpu"."""

    __slots__ = ("name", "value")

    CUDA: "GPUBackendKind"
    ROCm: "GPUBackendKind"
    oneAPI: "GPUBackendKind"
    CPU: "GPUBackendKind"

    def __init__(self, name, value):
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "value", value)

    def __setattr__(self, name, value):
        raise AttributeError(f"GPUBackendKind.{self.name} is read-only")

    def __repr__(self):
        return f"<GPUBackendKind.{self.name}: {self.value!r}>"

    def __reduce__(self):
        return (getattr, (GPUBackendKind, self.name))

    @classmethod
    def members(cls):
        """All kinds, in order of preference."""
        return (cls.CUDA, cls.ROCm, cls.oneAPI, cls.CPU)

    @classmethod
    def from_value(cls, value):
        """The kind whose ``value`` is ``value`` ("cuda", "rocm", "oneapi", "cpu")."""
        for kind in cls.members():
            if kind.value == value:
                return kind
        raise ValueError(f"{value!r} is not a GPUBackendKind value")


GPUBackendKind.CUDA = GPUBackendKind("CUDA", "cuda")
GPUBackendKind.ROCm = GPUBackendKind("ROCm", "rocm")
GPUBackendKind.oneAPI = GPUBackendKind("oneAPI", "oneapi")
GPUBackendKind.CPU = GPUBackendKind("CPU", "cpu")


class GPUBackendInfo:
    """What was found of one back-end: its ``kind``, ``version`` (a string,
    empty when unknown), ``device_count``, ``memory_gb`` (the devices' total
    memory in GiB, 0.0 when unknown) and ``devices`` (device names)."""

    __slots__ = ("kind", "version", "device_count", "memory_gb", "devices")

    def __init__(self, kind, version="", device_count=0, memory_gb=0.0, devices=()):
        self.kind = kind
        self.version = version
        self.device_count = device_count
        self.memory_gb = memory_gb
        self.devices = tuple(devices)

    def __repr__(self):
        return (f"GPUBackendInfo(kind={self.kind!r}, version={self.version!r}, "
                f"device_count={self.device_count!r}, memory_gb={self.memory_gb!r}, devices={self.devices!r})")


class GPUBackend:
    """A back-end that can be used; ``info`` describes it."""

    __slots__ = ("info",)

    def __init__(self, info):
        self.info = info

    @property
    def kind(self):
        return self.info.kind

    @property
    def is_gpu(self):
        return self.info.kind is not GPUBackendKind.CPU

    def __repr__(self):
        return f"GPUBackend({self.info!r})"


# ---------------------------------------------------------------- probes

def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").strip()
    except OSError:
        return None


def _listdir(path):
    try:
        return os.listdir(path)
    except OSError:
        return []


def _drm_devices():
    """(vendor, device directory) of each display-class PCI device under /sys/class/drm."""
    found = []
    for entry in sorted(_listdir(_DRM)):
        if not (entry.startswith("card") and entry[4:].isdigit()):
            continue
        device = os.path.join(_DRM, entry, "device")
        cls = _read(os.path.join(device, "class"))
        vendor = _read(os.path.join(device, "vendor"))
        try:
            if cls is None or vendor is None or int(cls, 16) >> 16 != 0x03:
                continue
            found.append((int(vendor, 16), device))
        except ValueError:
            continue
    return found


def _device_mib(text):
    """A device's memory in MiB from nvidia-smi's text; 0.0 when it is not a
    finite, non-negative and plausible size ("[N/A]", "nan", "-1", "1e308")."""
    try:
        mib = float(text)
    except ValueError:
        return 0.0
    if not (math.isfinite(mib) and 0.0 <= mib <= _MAX_DEVICE_MIB):
        return 0.0
    return mib


def _nvidia_smi():
    """[(name, memory MiB)] and the driver version from nvidia-smi, or None."""
    import subprocess

    try:
        result = subprocess.run(
            [_NVIDIA_SMI, "--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"],
            capture_output=True, timeout=_NVIDIA_SMI_TIMEOUT, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    if result.returncode != 0:
        return None
    devices, version = [], ""
    for line in result.stdout.decode("utf-8", "ignore").splitlines():
        fields = [f.strip() for f in line.split(",")]
        if len(fields) != 3 or not fields[0]:
            continue
        devices.append((fields[0], _device_mib(fields[1])))
        version = version or fields[2]
    return devices, version


def _probe_cuda():
    gpus = _listdir(_NVIDIA_PROC_GPUS)
    count = len(gpus)
    if not count and os.path.exists(os.path.join(_DEV, "nvidiactl")):
        count = sum(1 for e in _listdir(_DEV) if e.startswith("nvidia") and e[6:].isdigit())
    if not count:
        return None
    version = ""
    text = _read(_NVIDIA_PROC_VERSION)
    if text and "Kernel Module" in text:
        rest = text.split("Kernel Module", 1)[1].split()
        version = rest[0] if rest else ""
    names, memory_gb = (), 0.0
    smi = _nvidia_smi()
    if smi is not None and smi[0]:
        devices, smi_version = smi
        names = [name for name, _ in devices]
        count = len(devices)
        memory_gb = sum(mib for _, mib in devices) / 1024
        version = smi_version or version
    return GPUBackendInfo(GPUBackendKind.CUDA, version, count, memory_gb, names)


def _vram_gb(devices):
    total = 0
    for device in devices:
        text = _read(os.path.join(device, "mem_info_vram_total"))
        # ASCII digits only (str.isdigit also takes "²", which int() refuses)
        if text and text.isascii() and text.isdigit() and len(text) <= 20:
            size = int(text)
            if size <= _MAX_DEVICE_BYTES:
                total += size
    return total / (1024 ** 3)


def _probe_rocm(drm):
    devices = [d for vendor, d in drm if vendor == _VENDOR_AMD]
    if not devices or not os.path.exists(_KFD):
        return None
    return GPUBackendInfo(GPUBackendKind.ROCm, _read(_AMDGPU_VERSION) or "", len(devices), _vram_gb(devices))


def _probe_oneapi(drm):
    devices = [d for vendor, d in drm if vendor == _VENDOR_INTEL]
    if not devices or not any(os.path.exists(p) for p in _LEVEL_ZERO_LOADERS):
        return None
    return GPUBackendInfo(GPUBackendKind.oneAPI, "", len(devices), _vram_gb(devices))


def _probe_cpu():
    memory_gb = 0.0
    try:
        memory_gb = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1024 ** 3)
    except (AttributeError, ValueError, OSError):
        pass
    return GPUBackendInfo(GPUBackendKind.CPU, "", os.cpu_count() or 1, memory_gb)


# (class, time.monotonic() when it finished, preferred back-end's info) of the
# last detection, for get_best_available().
_last_detection = None


class GPUBackendRegistry:
    """The back-ends this machine offers. Class-level: there is one machine."""

    @classmethod
    def detect_available_backends(cls):
        """{kind: GPUBackendInfo} of the available back-ends, in order of
        preference; the processor back-end (``GPUBackendKind.CPU``) is always
        there, last."""
        found = {}
        if sys.platform == "linux":
            cuda = _probe_cuda()
            if cuda is not None:
                found[GPUBackendKind.CUDA] = cuda
            drm = _drm_devices()
            if drm:
                for probe in (_probe_rocm, _probe_oneapi):
                    info = probe(drm)
                    if info is not None:
                        found[info.kind] = info
        found[GPUBackendKind.CPU] = _probe_cpu()
        global _last_detection
        _last_detection = (cls, time.monotonic(), next(iter(found.values())))
        return found

    @classmethod
    def get_best_available(cls):
        """The preferred available back-end: CUDA, then ROCm, then oneAPI, then
        the processor. Its ``info.kind.value`` is "cuda", "rocm", "oneapi" or "cpu".
        A detection by this class that finished less than a second ago is
        reused instead of probing again."""
        last = _last_detection
        if last is not None and last[0] is cls and 0.0 <= time.monotonic() - last[1] < _REUSE_SECONDS:
            return GPUBackend(last[2])
        backends = cls.detect_available_backends()
        return GPUBackend(next(iter(backends.values())))
