"""FastSlabHeaderOps: free-object bitmap, flags, and the 16-byte CRC-protected record."""

import logging
import pickle
import random
import re
import struct

import crcmod.predefined
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orvane.memory import slabkit
from orvane.memory.slabkit import FastSlabHeaderOps
from slabkit_reference import FLAG_CORRUPTED, FLAG_IN_USE, HeaderModel

modbus = crcmod.predefined.mkCrcFun("modbus")
LOGGER = "orvane.memory.slabkit"


def fields(h):
    """(size_class, flags, generation, checksum, bitmap) as the record stores them."""
    return struct.unpack("<BBLHQ", h.pack_header())


def record(size_class, flags, generation, bitmap, crc=None):
    head = struct.pack("<BBL", size_class, flags, generation)
    if crc is None:
        crc = modbus(head)
    return head + struct.pack("<HQ", crc, bitmap)


@pytest.fixture
def warnings_log(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    return caplog


# ------------------------------------------------------------------ construction


@pytest.mark.parametrize(
    "size_class, objects, expected_class, expected_bitmap",
    [
        (1, 8, 1, 0xFF),
        (0, 0, 0, 0),
        (5, 1, 5, 1),
        (2, 63, 2, 0x7FFFFFFFFFFFFFFF),
        (2, 64, 2, 2**64 - 1),
        (2, 1000, 2, 2**64 - 1),
        (300, 8, 44, 0xFF),
        (-1, 8, 255, 0xFF),
        (2**31 - 1, 8, 255, 0xFF),
    ],
)
def test_new_header_fields(size_class, objects, expected_class, expected_bitmap):
    h = FastSlabHeaderOps(size_class, objects)
    sc, flags, gen, _, bitmap = fields(h)
    assert (sc, flags, gen, bitmap) == (expected_class, 0, 0, expected_bitmap)


def test_pack_header_known_record():
    h = FastSlabHeaderOps(1, 8)
    assert h.py_find_free_object() == 0
    assert h.pack_header() == bytes.fromhex("01 00 00 00 00 00 01 ca ff 00 00 00 00 00 00 00")


def test_keywords_and_float_arguments():
    h = FastSlabHeaderOps(objects_per_slab=4, size_class_index=3.9)
    assert fields(h)[0] == 3
    h.py_allocate_object_at(object_index=2.9)
    assert h.py_is_object_free(object_index=2) is False
    assert h.py_is_object_free(1) is True


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((1,), {}, TypeError, "__cinit__() takes exactly 2 positional arguments (1 given)"),
        ((1, 2, 3), {}, TypeError, "__cinit__() takes exactly 2 positional arguments (3 given)"),
        ((1,), {"size_class_index": 2, "objects_per_slab": 3}, TypeError,
         "__cinit__() got multiple values for keyword argument 'size_class_index'"),
        ((1, 2), {"x": 1}, TypeError, "__cinit__() got an unexpected keyword argument 'x'"),
        ((2**31, 8), {}, OverflowError, "value too large to convert to int32_t"),
        ((1, -2**31 - 1), {}, OverflowError, "value too large to convert to int32_t"),
        (("1", 8), {}, TypeError, "an integer is required"),
        ((1, None), {}, TypeError, "an integer is required"),
        ((1, -1), {}, ValueError, "objects_per_slab must not be negative"),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        FastSlabHeaderOps(*args, **kwargs)
    assert str(info.value) == message


# ------------------------------------------------------------------ bitmap operations


def test_allocate_then_deallocate_tracks_flags_and_generation():
    h = FastSlabHeaderOps(1, 8)
    h.py_allocate_object_at(0)
    assert fields(h)[1:3] == (FLAG_IN_USE, 1) and fields(h)[4] == 0xFE
    assert h.py_find_free_object() == 1
    h.py_deallocate_object_at(0)
    assert fields(h)[1:3] == (0, 2) and fields(h)[4] == 0xFF


def test_in_use_flag_follows_history_not_a_recount():
    h = FastSlabHeaderOps(0, 8)
    h.py_allocate_object_at(0)
    h.py_allocate_object_at(0)  # twice: bitmap as after once, generation +2
    assert fields(h)[2] == 2 and fields(h)[4] == 0xFE
    h.py_allocate_object_at(1)
    h.py_deallocate_object_at(0)
    assert fields(h)[1] == FLAG_IN_USE  # object 1 still allocated
    h.py_deallocate_object_at(9)  # beyond the slab: bitmap no longer equals the full mask
    assert fields(h)[4] == 0x2FD and fields(h)[1] == FLAG_IN_USE
    h.py_deallocate_object_at(1)
    assert fields(h)[1] == FLAG_IN_USE  # 0x3FF is not the 8-object mask
    assert fields(h)[2] == 6


@pytest.mark.parametrize("index", [64, 70, 2**31 - 1, -1, -64, -(2**31)])
def test_indexes_outside_the_word_leave_the_bitmap(index):
    h = FastSlabHeaderOps(0, 64)
    assert h.py_is_object_free(index) is False
    h.py_allocate_object_at(index)
    assert fields(h)[1:3] == (FLAG_IN_USE, 1) and fields(h)[4] == 2**64 - 1
    h.py_deallocate_object_at(index)
    # the bitmap equals the full mask again, so the flag is cleared
    assert fields(h)[1:3] == (0, 2) and fields(h)[4] == 2**64 - 1


def test_empty_slab_has_no_free_object():
    h = FastSlabHeaderOps(0, 0)
    assert [h.py_is_object_free(i) for i in range(64)] == [False] * 64
    assert h.py_find_free_object() == -1
    h.py_deallocate_object_at(5)  # not tied to objects_per_slab
    assert h.py_find_free_object() == 5


def test_find_free_object_reaches_bit_63_and_ignores_slab_size():
    h = FastSlabHeaderOps(0, 64)
    for i in range(63):
        h.py_allocate_object_at(i)
    assert h.py_find_free_object() == 63
    h.py_allocate_object_at(63)
    assert h.py_find_free_object() == -1
    small = FastSlabHeaderOps(0, 2)
    small.py_allocate_object_at(0)
    small.py_allocate_object_at(1)
    small.py_deallocate_object_at(40)
    assert small.py_find_free_object() == 40


def test_generation_wraps_modulo_2_32():
    h = FastSlabHeaderOps(0, 8)
    h.unpack_header(record(0, 0, 2**32 - 1, 0xFF))
    h.py_allocate_object_at(3)
    assert fields(h)[2] == 0


@pytest.mark.parametrize(
    "method, args, exc, message",
    [
        ("py_is_object_free", (2**31,), OverflowError, "value too large to convert to int"),
        ("py_allocate_object_at", (-(2**31) - 1,), OverflowError, "value too large to convert to int"),
        ("py_deallocate_object_at", ("3",), TypeError, "an integer is required"),
        ("py_is_object_free", (), TypeError, "py_is_object_free() takes exactly 1 positional argument (0 given)"),
        ("py_find_free_object", (1,), TypeError, "py_find_free_object() takes exactly 0 positional arguments (1 given)"),
        ("pack_header", (1,), TypeError, "pack_header() takes exactly 0 positional arguments (1 given)"),
        ("unpack_header", (), TypeError, "unpack_header() takes exactly 1 positional argument (0 given)"),
    ],
)
def test_method_argument_errors_change_nothing(method, args, exc, message):
    h = FastSlabHeaderOps(3, 8)
    before = h.pack_header()
    with pytest.raises(exc) as info:
        getattr(h, method)(*args)
    assert str(info.value) == message
    assert h.pack_header() == before


def test_keyword_to_method_without_parameters():
    h = FastSlabHeaderOps(3, 8)
    with pytest.raises(TypeError) as info:
        h.pack_header(data=b"")
    assert str(info.value) == "pack_header() got an unexpected keyword argument 'data'"


@settings(max_examples=200, deadline=None)
@given(
    objects=st.integers(0, 70),
    ops=st.lists(
        st.tuples(st.sampled_from(["alloc", "free", "test", "find"]), st.integers(-3, 70)), max_size=60
    ),
)
def test_bitmap_operations_match_model(objects, ops):
    h, model = FastSlabHeaderOps(7, objects), HeaderModel(7, objects)
    for op, i in ops:
        if op == "alloc":
            h.py_allocate_object_at(i)
            model.allocate(i)
        elif op == "free":
            h.py_deallocate_object_at(i)
            model.deallocate(i)
        elif op == "test":
            assert h.py_is_object_free(i) is model.is_free(i)
        else:
            assert h.py_find_free_object() == model.find_free()
    sc, flags, gen, _, bitmap = fields(h)
    assert (sc, flags, gen, bitmap) == (model.size_class, model.flags, model.generation, model.bitmap)


# ------------------------------------------------------------------ the record and its checksum


def test_crc_matches_modbus_check_value():
    assert modbus(b"123456789") == 0x4B37  # the reference itself is the standard one


def test_pack_header_checksum_matches_independent_crc_over_random_headers():
    rng = random.Random(20240611)
    h = FastSlabHeaderOps(0, 64)
    for _ in range(3000):
        sc, fl, gen, bm = rng.randrange(256), rng.randrange(256), rng.randrange(2**32), rng.randrange(2**64)
        h.unpack_header(record(sc, fl, gen, bm))
        packed = h.pack_header()
        assert packed == record(sc, fl, gen, bm)
        assert struct.unpack_from("<H", packed, 6)[0] == modbus(packed[:6])


def test_warning_reports_independent_crc_over_random_headers(warnings_log):
    rng = random.Random(7)
    h = FastSlabHeaderOps(0, 8)
    pattern = re.compile(r"Header corruption detected: stored=([0-9a-f]{4,}), computed=([0-9a-f]{4,})")
    for _ in range(500):
        head = bytes(rng.randrange(256) for _ in range(6))
        good = modbus(head)
        stored = (good + rng.randrange(1, 2**16)) % 2**16
        warnings_log.clear()
        h.unpack_header(head + struct.pack("<HQ", stored, rng.randrange(2**64)))
        (rec,) = warnings_log.records
        stored_text, computed_text = pattern.fullmatch(rec.getMessage()).groups()
        assert (stored_text, computed_text) == (f"{stored:04x}", f"{good:04x}")


def test_corrupted_record_is_loaded_marked_and_reported_once(warnings_log):
    h = FastSlabHeaderOps(9, 8)
    data = bytes.fromhex("01 00 00 00 00 00 00 1b ff 00 00 00 00 00 00 00")
    assert h.unpack_header(data) is None
    assert [(r.levelname, r.name, r.getMessage()) for r in warnings_log.records] == [
        ("WARNING", LOGGER, "Header corruption detected: stored=1b00, computed=ca01")
    ]
    sc, flags, gen, _, bitmap = fields(h)
    assert (sc, flags, gen, bitmap) == (1, FLAG_CORRUPTED, 0, 0xFF)


def test_small_values_are_zero_padded(warnings_log):
    h = FastSlabHeaderOps(0, 8)
    head = struct.pack("<BBL", 0, 0, 0)
    wrong = 0x000A if modbus(head) != 0x000A else 0x000B
    h.unpack_header(head + struct.pack("<HQ", wrong, 0))
    assert warnings_log.records[0].getMessage() == (
        f"Header corruption detected: stored={wrong:04x}, computed={modbus(head):04x}"
    )


def test_unpack_keeps_objects_per_slab_and_corrupted_flag_until_next_unpack(warnings_log):
    h = FastSlabHeaderOps(0, 8)
    h.unpack_header(record(0, 0x10, 5, 0x7F, crc=0))  # object 7 allocated, corrupted
    assert fields(h)[1] == 0x90
    h.py_deallocate_object_at(7)  # back to the 8-object full mask: only FLAG_IN_USE goes
    assert fields(h)[1] == FLAG_CORRUPTED and fields(h)[2] == 6
    h.unpack_header(h.pack_header())
    assert fields(h)[1] == FLAG_CORRUPTED  # stays as decoded from the record
    h.unpack_header(record(0, 0, 6, 0xFF))
    assert fields(h)[1] == 0


def test_other_flag_bits_pass_through(warnings_log):
    h = FastSlabHeaderOps(0, 8)
    h.unpack_header(record(4, 0x6F, 1, 0xF0))
    h.py_allocate_object_at(4)
    h.py_deallocate_object_at(0)
    assert fields(h)[1] == 0x7F
    assert not warnings_log.records


def test_pack_unpack_round_trip_logs_nothing(warnings_log):
    h = FastSlabHeaderOps(33, 40)
    h.py_allocate_object_at(3)
    first = h.pack_header()
    assert h.unpack_header(first) is None
    assert h.pack_header() == first
    assert not warnings_log.records


@settings(max_examples=300, deadline=None)
@given(
    size_class=st.integers(0, 255),
    flags=st.integers(0, 255),
    generation=st.integers(0, 2**32 - 1),
    bitmap=st.integers(0, 2**64 - 1),
)
def test_round_trip_over_all_field_values(size_class, flags, generation, bitmap):
    data = record(size_class, flags, generation, bitmap)
    h = FastSlabHeaderOps(0, 8)
    logger = logging.getLogger(LOGGER)
    seen = []
    handler = logging.Handler()
    handler.emit = seen.append
    logger.addHandler(handler)
    try:
        h.unpack_header(data)
    finally:
        logger.removeHandler(handler)
    assert seen == []
    assert h.pack_header() == data


def test_checksum_covers_only_the_first_six_bytes():
    a, b = FastSlabHeaderOps(0, 8), FastSlabHeaderOps(0, 8)
    a.unpack_header(record(3, 1, 2, 0))
    b.unpack_header(record(3, 1, 2, 2**64 - 1))
    assert a.pack_header()[6:8] == b.pack_header()[6:8]


@pytest.mark.parametrize(
    "data, exc, message",
    [
        (None, TypeError, "object of type 'NoneType' has no len()"),
        (bytearray(16), TypeError, "Argument 'data' has incorrect type (expected bytes, got bytearray)"),
        ("x" * 16, TypeError, "Argument 'data' has incorrect type (expected bytes, got str)"),
        (memoryview(bytes(16)), TypeError, "Argument 'data' has incorrect type (expected bytes, got memoryview)"),
        (bytes(15), ValueError, "Header data must be exactly 16 bytes, got 15"),
        (bytes(17), ValueError, "Header data must be exactly 16 bytes, got 17"),
        (b"", ValueError, "Header data must be exactly 16 bytes, got 0"),
    ],
)
def test_unpack_rejects_bad_data_unchanged(data, exc, message, warnings_log):
    h = FastSlabHeaderOps(5, 8)
    h.py_allocate_object_at(2)
    before = h.pack_header()
    with pytest.raises(exc) as info:
        h.unpack_header(data)
    assert str(info.value) == message
    assert h.pack_header() == before
    assert not warnings_log.records


def test_unpack_accepts_bytes_subclass():
    class Raw(bytes):
        pass

    h = FastSlabHeaderOps(0, 8)
    h.unpack_header(Raw(record(9, 0, 3, 1)))
    assert fields(h)[0] == 9


def test_warning_goes_through_the_module_logger_global(monkeypatch):
    got = []

    class Recorder:
        def warning(self, msg):
            got.append(msg)

    monkeypatch.setattr(slabkit, "logger", Recorder())
    FastSlabHeaderOps(0, 8).unpack_header(record(0, 0, 0, 0, crc=0x1234))
    assert got == [f"Header corruption detected: stored=1234, computed={modbus(bytes(6)):04x}"]


def test_failing_logger_propagates_after_marking(monkeypatch):
    class Broken:
        def warning(self, msg):
            raise RuntimeError("log down")

    monkeypatch.setattr(slabkit, "logger", Broken())
    h = FastSlabHeaderOps(0, 8)
    with pytest.raises(RuntimeError, match="^log down$"):
        h.unpack_header(record(2, 0, 0, 0, crc=0x1234))
    assert fields(h)[:2] == (2, FLAG_CORRUPTED)


def test_pickling_is_refused():
    h = FastSlabHeaderOps(1, 8)
    with pytest.raises(TypeError) as info:
        pickle.dumps(h)
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


def test_docstrings_and_no_public_attributes():
    docs = {
        "pack_header": "Pack header into bytes for storage.",
        "unpack_header": "Unpack header from bytes.",
        "py_is_object_free": "Check if object at index is free (Python interface).",
        "py_find_free_object": "Find first free object index (Python interface).",
        "py_allocate_object_at": "Mark object as allocated (Python interface).",
        "py_deallocate_object_at": "Mark object as free (Python interface).",
    }
    assert {name: getattr(FastSlabHeaderOps, name).__doc__ for name in docs} == docs
    public = {n for n in dir(FastSlabHeaderOps(0, 1)) if not n.startswith("_")}
    assert public == set(docs)
