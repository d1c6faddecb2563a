"""orvane.gpu.devreg, the back-end registry that hwprobe consults, over
temporary trees standing in for /proc, /sys and /dev."""

import os
import pickle
import subprocess
import types

import pytest

from orvane.gpu import devreg
from orvane.gpu.devreg import GPUBackendKind, GPUBackendRegistry
from orvane.native import hwprobe

Kind = GPUBackendKind


@pytest.fixture
def machine(monkeypatch, tmp_path):
    """A machine without GPU: every probed path points into an empty tree, and
    starting a child process fails the test. Returns helpers to add devices."""
    root = tmp_path / "root"
    for d in ("proc/gpus", "dev", "drm", "lib"):
        (root / d).mkdir(parents=True)
    monkeypatch.setattr(devreg, "_NVIDIA_PROC_GPUS", str(root / "proc/gpus"))
    monkeypatch.setattr(devreg, "_NVIDIA_PROC_VERSION", str(root / "proc/version"))
    monkeypatch.setattr(devreg, "_DEV", str(root / "dev"))
    monkeypatch.setattr(devreg, "_DRM", str(root / "drm"))
    monkeypatch.setattr(devreg, "_KFD", str(root / "dev/kfd"))
    monkeypatch.setattr(devreg, "_AMDGPU_VERSION", str(root / "amdgpu-version"))
    monkeypatch.setattr(devreg, "_LEVEL_ZERO_LOADERS", (str(root / "lib/libze_loader.so.1"),))
    monkeypatch.setattr(devreg, "sys", types.SimpleNamespace(platform="linux"))
    monkeypatch.setattr(devreg, "_last_detection", None)
    real_run = subprocess.run
    runs = []

    def no_child(*args, **kwargs):
        runs.append(args)
        raise AssertionError("a child process was started")

    monkeypatch.setattr(subprocess, "run", no_child)
    m = types.SimpleNamespace(root=root, runs=runs)

    def card(n, vendor, cls="0x030000", vram=None):
        dev = root / "drm" / f"card{n}" / "device"
        dev.mkdir(parents=True)
        (dev / "vendor").write_text(f"{vendor:#06x}\n")
        (dev / "class").write_text(cls + "\n")
        if vram is not None:
            (dev / "mem_info_vram_total").write_text(f"{vram}\n")

    def smi(output, code=0):
        calls = []

        def run(args, **kwargs):
            calls.append((args, kwargs))
            return types.SimpleNamespace(returncode=code, stdout=output.encode())

        monkeypatch.setattr(subprocess, "run", run)
        return calls

    def tool(body):
        """A real `nvidia-smi` script on PATH that logs each start, then runs
        `body` (where {log} names the log); returns the log."""
        bindir, log = root / "bin", root / "runs.log"
        bindir.mkdir(exist_ok=True)
        script = bindir / "nvidia-smi"
        script.write_text(f'#!/bin/sh\necho start >> "{log}"\n' + body.replace("{log}", str(log)) + "\n")
        script.chmod(0o755)
        monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}/usr/bin:/bin")
        monkeypatch.setattr(subprocess, "run", real_run)
        log.write_text("")
        return log

    def cuda_gpus(n):
        for i in range(n):
            (root / "proc/gpus" / f"0000:0{i + 1}:00.0").mkdir()

    m.card, m.smi, m.tool, m.cuda_gpus = card, smi, tool, cuda_gpus
    return m


def test_kinds():
    assert [(k.name, k.value) for k in Kind.members()] == [
        ("CUDA", "cuda"), ("ROCm", "rocm"), ("oneAPI", "oneapi"), ("CPU", "cpu")]
    assert Kind.from_value("rocm") is Kind.ROCm
    assert repr(Kind.oneAPI) == "<GPUBackendKind.oneAPI: 'oneapi'>"
    assert pickle.loads(pickle.dumps(Kind.CUDA)) is Kind.CUDA
    with pytest.raises(AttributeError, match=r"^GPUBackendKind.CPU is read-only$"):
        Kind.CPU.value = "gpu"
    with pytest.raises(ValueError, match=r"^'tpu' is not a GPUBackendKind value$"):
        Kind.from_value("tpu")


def test_no_gpu_reports_the_processor_only_without_a_child_process(machine):
    backends = GPUBackendRegistry.detect_available_backends()
    assert list(backends) == [Kind.CPU]
    cpu = backends[Kind.CPU]
    assert cpu.device_count >= 1 and cpu.memory_gb > 0
    best = GPUBackendRegistry.get_best_available()
    assert best.info.kind is Kind.CPU and best.info.kind.value == "cpu" and best.info.version == ""
    assert not best.is_gpu
    assert machine.runs == []


def test_this_machine_has_no_gpu_and_starts_no_child(monkeypatch):
    monkeypatch.setattr(subprocess, "run", None)  # any use would fail
    assert list(GPUBackendRegistry.detect_available_backends()) == [Kind.CPU]
    assert GPUBackendRegistry.get_best_available().info.kind is Kind.CPU


def test_cuda_from_the_driver_and_nvidia_smi(machine):
    for bus in ("0000:01:00.0", "0000:02:00.0"):
        (machine.root / "proc/gpus" / bus).mkdir()
    calls = machine.smi("NVIDIA A100, 40960, 535.104.05\nNVIDIA A100, 40960, 535.104.05\n")
    backends = GPUBackendRegistry.detect_available_backends()
    assert list(backends) == [Kind.CUDA, Kind.CPU]
    cuda = backends[Kind.CUDA]
    assert (cuda.device_count, cuda.memory_gb, cuda.version, cuda.devices) == (
        2, 80.0, "535.104.05", ("NVIDIA A100", "NVIDIA A100"))
    assert calls[0][0][0] == devreg._NVIDIA_SMI
    record = hwprobe.detect_gpu_backends()  # through the real registry
    assert record == {"has_gpu": True, "gpu_count": 2, "gpu_memory_mb": 81920, "cuda_available": True,
                      "rocm_available": False, "oneapi_available": False, "active_backend": "cuda",
                      "backend_version": "535.104.05"}


def test_cuda_device_nodes_and_driver_version_without_the_tool(machine):
    dev = machine.root / "dev"
    for name in ("nvidiactl", "nvidia0", "nvidia3", "nvidia-uvm"):
        (dev / name).write_text("")
    (machine.root / "proc/version").write_text(
        "NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14  Thu Feb 22 01:44:30 UTC 2024\n")
    machine.smi("", code=9)
    cuda = GPUBackendRegistry.detect_available_backends()[Kind.CUDA]
    assert (cuda.device_count, cuda.memory_gb, cuda.version) == (2, 0.0, "550.54.14")


def test_rocm_needs_an_amd_card_and_kfd(machine):
    machine.card(0, 0x1002, vram=16 * 1024**3)
    machine.card(1, 0x1002, cls="0x040300")  # an audio function of the card: not a GPU
    assert list(GPUBackendRegistry.detect_available_backends()) == [Kind.CPU]
    (machine.root / "dev/kfd").write_text("")
    (machine.root / "amdgpu-version").write_text("6.3.6\n")
    rocm = GPUBackendRegistry.detect_available_backends()[Kind.ROCm]
    assert (rocm.device_count, rocm.memory_gb, rocm.version) == (1, 16.0, "6.3.6")
    assert GPUBackendRegistry.get_best_available().info.kind is Kind.ROCm
    assert machine.runs == []


def test_oneapi_needs_an_intel_gpu_and_level_zero(machine):
    machine.card(0, 0x8086)
    assert list(GPUBackendRegistry.detect_available_backends()) == [Kind.CPU]
    (machine.root / "lib/libze_loader.so.1").write_text("")
    backends = GPUBackendRegistry.detect_available_backends()
    assert list(backends) == [Kind.oneAPI, Kind.CPU]
    assert backends[Kind.oneAPI].device_count == 1


def test_preference_order(machine):
    (machine.root / "proc/gpus/0000:01:00.0").mkdir()
    machine.smi("Tesla T4, 15360, 535.1\n")
    machine.card(0, 0x1002)
    machine.card(1, 0x8086)
    (machine.root / "dev/kfd").write_text("")
    (machine.root / "lib/libze_loader.so.1").write_text("")
    assert list(GPUBackendRegistry.detect_available_backends()) == [Kind.CUDA, Kind.ROCm, Kind.oneAPI, Kind.CPU]
    assert GPUBackendRegistry.get_best_available().info.kind.value == "cuda"


def test_other_platforms_report_the_processor_only(machine, monkeypatch):
    (machine.root / "proc/gpus/0000:01:00.0").mkdir()
    monkeypatch.setattr(devreg, "sys", types.SimpleNamespace(platform="darwin"))
    assert list(GPUBackendRegistry.detect_available_backends()) == [Kind.CPU]
    assert machine.runs == []


def test_one_capability_report_runs_the_tool_once(machine):
    machine.cuda_gpus(1)
    log = machine.tool("echo 'NVIDIA A100, 40960, 535.1'")
    caps = hwprobe.detect_capabilities()
    assert log.read_text().split() == ["start"]
    assert (caps["detector"], caps["cuda_available"], caps["active_backend"], caps["gpu_count"],
            caps["gpu_memory_mb"], caps["backend_version"]) == ("native", True, "cuda", 1, 40960, "535.1")


def test_a_hung_tool_is_cut_at_half_a_second_once(machine):
    machine.cuda_gpus(1)
    # it would answer after a second; the 0.5 s time-out ends it before that
    log = machine.tool("sleep 1; echo finished >> '{log}'; echo 'NVIDIA A100, 40960, 535.1'")
    caps = hwprobe.detect_capabilities()
    lines = log.read_text().split()
    assert lines.count("start") <= 1 and "finished" not in lines, lines
    assert (caps["detector"], caps["cuda_available"], caps["gpu_count"], caps["gpu_memory_mb"]) == (
        "native", True, 1, 0)


@pytest.mark.parametrize("size", ["nan", "NaN", "inf", "-inf", "-4096", "-0.5", "1e308", "1e12", "[N/A]", ""])
def test_junk_memory_size_counts_as_unknown(machine, size):
    machine.cuda_gpus(2)
    log = machine.tool(f"printf 'GPU A, {size}, 550.1\\nGPU B, 1024, 550.1\\n'")
    caps = hwprobe.detect_capabilities()
    assert log.read_text().split() == ["start"]
    assert (caps["detector"], caps["gpu_count"], caps["gpu_memory_mb"], caps["backend_version"]) == (
        "native", 2, 1024, "550.1")


@pytest.mark.parametrize("vram", ["\u00b2", "1" * 5000, str(2**50 + 1), "-1"],
                         ids=["superscript-two", "5000-digits", "over-1-PiB", "negative"])
def test_junk_vram_size_counts_as_unknown(machine, vram):
    machine.card(0, 0x1002, vram=vram)
    machine.card(1, 0x1002, vram=1024**3)
    (machine.root / "dev/kfd").write_text("")
    rocm = GPUBackendRegistry.detect_available_backends()[Kind.ROCm]
    assert (rocm.device_count, rocm.memory_gb) == (2, 1.0)


def test_best_available_reuses_a_detection_for_one_second(machine, monkeypatch):
    machine.cuda_gpus(1)
    calls = machine.smi("Tesla T4, 15360, 535.1\n")
    now = [100.0]
    monkeypatch.setattr(devreg, "time", types.SimpleNamespace(monotonic=lambda: now[0]))
    assert GPUBackendRegistry.get_best_available().kind is Kind.CUDA  # nothing to reuse: probes
    assert len(calls) == 1
    now[0] = 100.9
    best = GPUBackendRegistry.get_best_available()
    assert best.kind is Kind.CUDA and best.info.memory_gb == 15.0 and len(calls) == 1
    now[0] = 101.0
    GPUBackendRegistry.get_best_available()
    assert len(calls) == 2
    now[0] = 50.0  # a clock that went back is no reason to trust the old result
    GPUBackendRegistry.get_best_available()
    assert len(calls) == 3

    class Other(GPUBackendRegistry):  # a subclass's best is its own detection
        @classmethod
        def detect_available_backends(cls):
            return {Kind.CPU: devreg.GPUBackendInfo(Kind.CPU)}

    assert Other.get_best_available().kind is Kind.CPU and len(calls) == 3
