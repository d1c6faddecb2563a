"""slabkit against pure-Python transcriptions of the same algorithms.

Header codec: `struct` plus a table-driven CRC-16/MODBUS in Python. Bitmap
operations and size helpers: the same integer expressions in Python. Bucket
allocator: a dict of lists guarded by a threading.Lock.
"""

import struct
import threading

from run import Bench


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    return table


CRC16_TABLE = _crc_table()
FULL = (1 << 64) - 1


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ CRC16_TABLE[(crc ^ b) & 0xFF]
    return crc


class PySlabHeader:
    """The header, its bitmap operations and its record in Python."""

    def __init__(self, size_class_index, objects_per_slab):
        self.size_class = size_class_index & 0xFF
        self.flags = 0
        self.generation = 0
        self.checksum = 0
        self.objects_per_slab = objects_per_slab
        self.bitmap = self._full_mask()

    def _full_mask(self):
        n = self.objects_per_slab
        return FULL if n >= 64 else (1 << n) - 1

    def pack_header(self):
        head = struct.pack("<BBL", self.size_class, self.flags, self.generation)
        self.checksum = crc16(head)
        return struct.pack("<BBLHQ", self.size_class, self.flags, self.generation, self.checksum, self.bitmap)

    def unpack_header(self, data):
        if len(data) != 16:
            raise ValueError("Header data must be exactly 16 bytes")
        self.size_class, self.flags, self.generation, stored, self.bitmap = struct.unpack("<BBLHQ", data)
        computed = crc16(data[:6])
        if stored != computed:
            self.flags |= 0x80

    def py_is_object_free(self, i):
        return 0 <= i < 64 and bool(self.bitmap >> i & 1)

    def py_find_free_object(self):
        b = self.bitmap
        return (b & -b).bit_length() - 1 if b else -1

    def py_allocate_object_at(self, i):
        if 0 <= i < 64:
            self.bitmap &= ~(1 << i) & FULL
        self.flags |= 0x10
        self.generation = (self.generation + 1) & 0xFFFFFFFF

    def py_deallocate_object_at(self, i):
        if 0 <= i < 64:
            self.bitmap |= 1 << i
        self.generation = (self.generation + 1) & 0xFFFFFFFF
        if self.bitmap == self._full_mask():
            self.flags &= ~0x10


def py_align_size(size, alignment):
    if alignment < 1 or alignment & (alignment - 1):
        raise ValueError("Alignment must be a power of 2")
    return (size + alignment - 1) & -alignment


def py_get_bucket_size(size, step=8):
    t = size + step - 1
    return t - t % step


def py_bitmap_operations(bitmap, index, operation):
    if operation == "is_set":
        return 0 <= index < 64 and bool(bitmap >> index & 1)
    if operation == "set":
        return bitmap | 1 << index if 0 <= index < 64 else bitmap
    if operation == "clear":
        return bitmap & ~(1 << index) & FULL if 0 <= index < 64 else bitmap
    if operation == "find_first":
        return (bitmap & -bitmap).bit_length() - 1 if bitmap else -1
    raise ValueError(f"Unknown operation: {operation}")


def py_can_fit_aligned(block_offset, block_size, alloc_size, alignment):
    aligned = (block_offset + alignment - 1) & -alignment
    return aligned + alloc_size < block_offset + block_size


class PyBucketAllocator:
    """The bucket allocator as a dict of lists under a threading.Lock."""

    def __init__(self, bucket_size_step=8, small_block_max=256, medium_block_max=4096):
        self.step, self.small, self.medium = bucket_size_step, small_block_max, medium_block_max
        self.buckets = {}
        self.lock = threading.Lock()
        for k in range(self.step, self.small + 1, self.step):
            self.buckets[k] = []
        for k in range(self.small + self.step, self.medium + 1, self.step):
            self.buckets[k] = []

    def _round(self, size):
        if size <= self.small or size <= self.medium:
            t = size + self.step - 1
            return t - t % self.step
        return -1

    def add_to_bucket(self, offset, size):
        b = self._round(size)
        if b <= 0 or b != size:
            return False
        with self.lock:
            lst = self.buckets.get(b)
            if lst is None:
                return False
            lst.append(offset)
            return True

    def remove_from_bucket(self, size):
        b = self._round(size)
        if b <= 0:
            return None
        with self.lock:
            lst = self.buckets.get(b)
            return lst.pop() if lst else None

    def find_best_fit_bucket(self, size, alignment):
        b = self._round(size)
        if b <= 0:
            return None
        with self.lock:
            lst = self.buckets.get(b)
            if lst:
                o = lst.pop()
                if ((o + alignment - 1) & -alignment) + size <= o + b:
                    return o
                lst.append(o)
            for k in sorted(self.buckets):
                if k > b:
                    lst = self.buckets[k]
                    if lst:
                        o = lst.pop()
                        if ((o + alignment - 1) & -alignment) + size <= o + k:
                            return o
                        lst.append(o)
        return None


def setup():
    from orvane.memory import slabkit

    h = slabkit.FastSlabHeaderOps(3, 64)
    ph = PySlabHeader(3, 64)
    h.py_allocate_object_at(0)
    ph.py_allocate_object_at(0)
    ns = {
        "m": slabkit,
        "h": h,
        "ph": ph,
        "record": h.pack_header(),
        "a": slabkit.FastBucketAllocator(),
        "pa": PyBucketAllocator(),
        "full_a": slabkit.FastBucketAllocator(),
        "full_pa": PyBucketAllocator(),
        "py_align_size": py_align_size,
        "py_get_bucket_size": py_get_bucket_size,
        "py_bitmap_operations": py_bitmap_operations,
        "py_can_fit_aligned": py_can_fit_aligned,
    }
    for name in ("fast_align_size", "fast_get_bucket_size", "fast_bitmap_operations", "fast_can_fit_aligned"):
        ns[name] = getattr(slabkit, name)
    # every class holds one block that never fits a 4096-aligned request:
    # the search visits all 512 classes and puts every block back
    for size in range(8, 4097, 8):
        ns["full_a"].add_to_bucket(1, size)
        ns["full_pa"].add_to_bucket(1, size)
    return ns


def benches():
    return [
        Bench("FastSlabHeaderOps.pack_header", "h.pack_header()", setup, "ph.pack_header()", min_speedup=5),
        Bench("FastSlabHeaderOps.unpack_header", "h.unpack_header(record)", setup, "ph.unpack_header(record)",
              min_speedup=5),
        Bench("FastSlabHeaderOps.py_is_object_free", "h.py_is_object_free(5)", setup, "ph.py_is_object_free(5)",
              max_x_bare=3),
        Bench("FastSlabHeaderOps.py_find_free_object", "h.py_find_free_object()", setup, "ph.py_find_free_object()",
              max_x_bare=3),
        Bench("FastSlabHeaderOps.py_allocate_object_at", "h.py_allocate_object_at(9)", setup,
              "ph.py_allocate_object_at(9)", max_x_bare=3),
        Bench("FastSlabHeaderOps.py_deallocate_object_at", "h.py_deallocate_object_at(9)", setup,
              "ph.py_deallocate_object_at(9)", max_x_bare=3),
        Bench("fast_align_size", "fast_align_size(13, 8)", setup, "py_align_size(13, 8)", max_x_bare=3),
        Bench("fast_get_bucket_size", "fast_get_bucket_size(100, 32)", setup, "py_get_bucket_size(100, 32)",
              max_x_bare=3),
        Bench("fast_bitmap_operations set", "fast_bitmap_operations(10, 3, 'set')", setup,
              "py_bitmap_operations(10, 3, 'set')", max_x_bare=3),
        Bench("fast_bitmap_operations find_first", "fast_bitmap_operations(8, 0, 'find_first')", setup,
              "py_bitmap_operations(8, 0, 'find_first')", max_x_bare=3),
        Bench("fast_can_fit_aligned", "fast_can_fit_aligned(4, 64, 56, 16)", setup,
              "py_can_fit_aligned(4, 64, 56, 16)", max_x_bare=3),
        Bench("FastBucketAllocator.add_to_bucket+remove_from_bucket",
              "a.add_to_bucket(640, 64); a.remove_from_bucket(57)", setup,
              "pa.add_to_bucket(640, 64); pa.remove_from_bucket(57)"),
        Bench("FastBucketAllocator.find_best_fit_bucket (larger class)",
              "a.add_to_bucket(0, 128); a.find_best_fit_bucket(100, 8)", setup,
              "pa.add_to_bucket(0, 128); pa.find_best_fit_bucket(100, 8)"),
        Bench("FastBucketAllocator.find_best_fit_bucket (all 512 miss)", "full_a.find_best_fit_bucket(8, 4096)",
              setup, "full_pa.find_best_fit_bucket(8, 4096)"),
    ]
