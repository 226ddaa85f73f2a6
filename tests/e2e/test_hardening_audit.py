"""Hostile bundles and hostile trees that slipped past the first round of
hardening, end to end.
"""

import os
import unittest

import harness
from harness import BANNER, run
from test_installer import LICENSE, InstallerCase, file_entry, record

# Bytes a terminal would act on, next to well-formed UTF-8 that must pass as it is:
# the 8-bit CSI, a lone C1 byte, ESC, "é", U+009B written as UTF-8, a cut-off sequence.
HOSTILE = b"a\x9b2Jb \x85 \x1b[1m \xc3\xa9 \xc2\x9b \xe2\x82"


class TextFromTheBundle(InstallerCase):
    """Every text of the bundle shown on the terminal renders the C1 controls
    that are not part of well-formed UTF-8 visibly, as names do."""

    def test_license(self):
        self.make(record(LICENSE, HOSTILE))
        r = self.sfx(stdin=b"n\n")
        self.assertEqual((r.status, r.out), (12, BANNER))
        self.assertEqual(r.err, b"a\\2332Jb \\205 ^[[1m \xc3\xa9 \xc2\x9b \xe2\\202\n"
                                b"Do you accept the license? [y/n] license not accepted; nothing extracted\n")
        self.assertEqual(self.written(), {})

    def test_license_long_enough_to_be_shown_in_pieces(self):
        # Every rendering fits in the pieces the text is shown in, whatever byte ends one.
        for pad in range(4):
            with self.subTest(pad=pad):
                self.make(record(LICENSE, b"x" * pad + b"\x9b\xc3\xa9" * 2000))
                r = self.sfx(stdin=b"n\n")
                self.assertEqual(r.status, 12)
                self.assertEqual(r.err.split(b"\nDo you")[0], b"x" * pad + b"\\233\xc3\xa9" * 2000)


if __name__ == "__main__":
    unittest.main()
