from vexilsfx_pack.cli import run

run()
