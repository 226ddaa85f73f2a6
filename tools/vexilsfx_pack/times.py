"""Times as the archive stores them: DOS date and time words in local time, and
Unix times in 32 bits."""

from __future__ import annotations

import os
import time
from typing import Mapping, Optional, Tuple


def dos_datetime(t: int) -> Tuple[int, int]:
    """DOS date and time words of the Unix time t, in local time.  The DOS range is
    1980 to 2107; times outside it are clamped to its ends."""
    try:
        lt = time.localtime(t)
        year = lt.tm_year
    except (OverflowError, OSError, ValueError):
        year = 1970 if t < 0 else 9999
    if year < 1980:
        return (0 << 9) | (1 << 5) | 1, 0
    if year > 2107:
        return (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29
    ddate = ((year - 1980) << 9) | (lt.tm_mon << 5) | lt.tm_mday
    dtime = (lt.tm_hour << 11) | (lt.tm_min << 5) | (min(lt.tm_sec, 59) // 2)
    return ddate, dtime


def fits_int32(t: int) -> bool:
    return -0x80000000 <= t <= 0x7FFFFFFF


def source_date_epoch(environ: Mapping[str, str]) -> Optional[int]:
    """The time that SOURCE_DATE_EPOCH sets as the latest one to store, or None.
    Reproducible-build tools give it as a decimal count of seconds."""
    value = environ.get("SOURCE_DATE_EPOCH")
    if value is None or value == "":
        return None
    if not value.isascii() or not value.isdigit():
        raise ValueError("SOURCE_DATE_EPOCH=%s is not a count of seconds since 1970" % value)
    return int(value)


def stored_times(st: os.stat_result, epoch: Optional[int] = None) -> Tuple[int, int]:
    """(mtime, atime) as the archive stores them: whole seconds, the access time
    replaced by the modification time (the tree's access times move whenever it is
    read, so storing them would make no two bundles alike), and both clamped to
    epoch when it is given."""
    mtime = st.st_mtime_ns // 1000000000
    if epoch is not None and mtime > epoch:
        mtime = epoch
    return mtime, mtime
