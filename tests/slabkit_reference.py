"""Plain-Python models of orvane.memory.slabkit, for differential tests.

Integers here are Python ints, so every sum is exact; the native code computes
the same sums in 64-bit arithmetic, where none of them can wrap.
"""

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
U64 = 2**64 - 1
FLAG_IN_USE = 0x10
FLAG_CORRUPTED = 0x80


def trunc_mod(a, b):
    """a % b with the remainder truncated toward zero (as in C)."""
    r = abs(a) % abs(b)
    return -r if a < 0 else r


def round_up(size, step):
    t = size + step - 1
    return t - trunc_mod(t, step)


def full_mask(n):
    return U64 if n >= 64 else (1 << n) - 1


class HeaderModel:
    """The slab header and its bitmap operations."""

    def __init__(self, size_class_index, objects_per_slab):
        self.size_class = size_class_index & 0xFF
        self.flags = 0
        self.generation = 0
        self.objects_per_slab = objects_per_slab
        self.bitmap = full_mask(objects_per_slab)

    def is_free(self, i):
        return 0 <= i < 64 and bool(self.bitmap >> i & 1)

    def allocate(self, i):
        if 0 <= i < 64:
            self.bitmap &= ~(1 << i) & U64
        self.flags |= FLAG_IN_USE
        self.generation = (self.generation + 1) & 0xFFFFFFFF

    def deallocate(self, i):
        if 0 <= i < 64:
            self.bitmap |= 1 << i
        self.generation = (self.generation + 1) & 0xFFFFFFFF
        if self.bitmap == full_mask(self.objects_per_slab):
            self.flags &= ~FLAG_IN_USE

    def find_free(self):
        if self.bitmap == 0:
            return -1
        return (self.bitmap & -self.bitmap).bit_length() - 1


class BucketModel:
    """The size-class allocator as a dict of lists."""

    def __init__(self, step=8, small=256, medium=4096):
        self.step, self.small, self.medium = step, small, medium
        self.buckets = {}
        for k in range(step, small + 1, step):
            self.buckets[k] = []
        for k in range(small + step, medium + 1, step):
            self.buckets[k] = []

    def round(self, size):
        if size > self.small and size > self.medium:
            return -1
        b = round_up(size, self.step)
        return b if b <= INT32_MAX else -1

    @staticmethod
    def fits(offset, block, size, alignment):
        aligned = (offset + alignment - 1) & -alignment
        return aligned + size <= offset + block

    def add(self, offset, size):
        b = self.round(size)
        if b <= 0 or b != size or b not in self.buckets:
            return False
        self.buckets[b].append(offset)
        return True

    def remove(self, size):
        b = self.round(size)
        if b <= 0 or not self.buckets.get(b):
            return None
        return self.buckets[b].pop()

    def best_fit(self, size, alignment):
        b = self.round(size)
        if b <= 0:
            return None
        if self.buckets.get(b):
            o = self.buckets[b].pop()
            if self.fits(o, b, size, alignment):
                return o
            self.buckets[b].append(o)
        for k in sorted(self.buckets):
            if k > b and self.buckets[k]:
                o = self.buckets[k].pop()
                if self.fits(o, k, size, alignment):
                    return o
                self.buckets[k].append(o)
        return None
