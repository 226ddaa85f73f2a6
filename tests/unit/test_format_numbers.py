"""The format's numbers are written twice, once for the stub (include/zipformat.h) and
once for the packer (layout.py, settings.py): every number that both name must be the
same, so that a change to one side cannot leave the other behind."""

import os
import re
import struct
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))

from vexilsfx_pack import layout, settings  # noqa: E402


def header_numbers():
    """NAME -> value of every integer constant and enumerator of zipformat.h."""
    with open(os.path.join(ROOT, "include", "zipformat.h")) as f:
        text = re.sub(r"//[^\n]*", "", f.read())
    values = {}

    def value(expr):
        expr = re.sub(r"\b(0x[0-9A-Fa-f]+|\d+)[uUlL]+\b", r"\1", expr.strip())
        return int(eval(expr, {"__builtins__": {}}, dict(values)))  # the header's own arithmetic

    for name, expr in re.findall(r"constexpr\s+(?:int|unsigned|uint32_t|uint64_t)\s+(\w+)\s*=\s*([^;]+);", text):
        values[name] = value(expr)
    for body in re.findall(r"enum\s*:\s*\w+\s*\{([^}]*)\}", text):
        for item in body.split(","):
            if "=" in item:
                name, expr = item.split("=", 1)
                values[name.strip()] = value(expr)
    return values


def header_strings():
    with open(os.path.join(ROOT, "include", "zipformat.h")) as f:
        text = f.read()
    return {name: s.encode("latin-1").decode("unicode_escape").encode("latin-1")
            for name, s in re.findall(r'inline constexpr char (\w+)\[\] = "([^"]*)";', text)}


class FormatNumbers(unittest.TestCase):
    def test_numbers_both_sides_name_agree(self):
        numbers = header_numbers()
        self.assertGreater(len(numbers), 60, "the header's constants were not found")
        shared = 0
        for module in (layout, settings):
            for name, v in vars(module).items():
                if name.isupper() and isinstance(v, int) and name in numbers:
                    shared += 1
                    with self.subTest(name=name, module=module.__name__):
                        self.assertEqual(v, numbers[name])
        # The record sizes, field positions, methods, versions, flags, extra-field tags and
        # settings tags: dozens of names, not a handful.
        self.assertGreater(shared, 40)

    def test_records_and_settings_layout_agree(self):
        n = header_numbers()
        s = header_strings()
        for name, sig in (("SIG_LOCAL", "SIG_LOCAL_TAIL"), ("SIG_CENTRAL", "SIG_CENTRAL_TAIL"),
                          ("SIG_END", "SIG_END_TAIL"), ("SIG_END64", "SIG_END64_TAIL"),
                          ("SIG_END64_LOCATOR", "SIG_END64_LOCATOR_TAIL")):
            with self.subTest(signature=name):
                self.assertEqual(getattr(layout, name), b"PK" + s[sig])
        self.assertEqual(settings.MAGIC, s["SET_MAGIC"])
        self.assertEqual(settings.VERSION, n["SET_VERSION"])
        self.assertEqual(settings.TRAILER_SIZE, n["SET_TRAILER_SIZE"])
        self.assertEqual(settings.MAX_BODY, n["SET_BODY_MAX"])
        # Trailer: u32 length, u32 CRC, u16 version, u16 reserved, the magic.
        self.assertEqual(struct.calcsize(settings.TRAILER_FMT[:2]), n["SET_TRAILER_CRC_AT"])
        self.assertEqual(struct.calcsize(settings.TRAILER_FMT[:3]), n["SET_TRAILER_VERSION_AT"])
        self.assertEqual(struct.calcsize(settings.TRAILER_FMT[:4]), n["SET_TRAILER_RESERVED_AT"])
        self.assertEqual(struct.calcsize(settings.TRAILER_FMT[:5]), n["SET_TRAILER_MAGIC_AT"])
        # The field in the stub: the marker, then offset, length and CRC.
        self.assertEqual(len(settings.FIELD_MARKER), n["SET_FIELD_MARKER_SIZE"])
        self.assertEqual(len(settings.FIELD_MARKER) + settings.FIELD_NUMBERS_SIZE, n["SET_FIELD_SIZE"])
        self.assertEqual(n["SET_FIELD_OFFSET_AT"], n["SET_FIELD_MARKER_SIZE"])
        self.assertEqual(n["SET_FIELD_LENGTH_AT"] - n["SET_FIELD_OFFSET_AT"], struct.calcsize("<Q"))
        self.assertEqual(n["SET_FIELD_CRC_AT"] - n["SET_FIELD_LENGTH_AT"], struct.calcsize("<I"))
        # Every settings tag the packer writes is one the stub reads, and no more.
        self.assertEqual(sorted(settings.TAGS), list(range(1, n["TAG_LAST"] + 1)))


if __name__ == "__main__":
    unittest.main()
