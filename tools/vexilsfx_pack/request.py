"""What the command line asks the packer to do, as one record: the command line
builds it, and everything below takes it, so that no other module sees the
argument parser."""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional


@dataclass(frozen=True)
class Request:
    """The options as given; None where an option was not given."""
    # input
    inputs: List[str]
    contents: bool = False
    as_file: bool = False
    skip_special: bool = False
    no_owner: bool = False
    comment: Optional[str] = None
    comment_file: Optional[str] = None
    # output
    output: Optional[str] = None
    adjust: bool = False
    verbose: bool = False
    quiet: bool = False
    # compression
    level: Optional[int] = None
    method: Optional[str] = None
    jobs: Optional[int] = None
    # settings
    target: Optional[str] = None
    temp_dir: bool = False
    run: Optional[str] = None
    license: Optional[str] = None
    verify: bool = False
    no_verify: bool = False
    label: Optional[str] = None
    help_text: Optional[str] = None
    needroot: bool = False
    confirm: bool = False
    no_progress: bool = False
    # stub
    stub: Optional[str] = None
    arch: Optional[str] = None
