"""The plain-Python rendering of the module's surface (bench/plain_vantro.py)
laid out as `corvanecore.vantro` beside the host stand-ins, for children
that compare what the interpreter does with it and with the module."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STANDINS = os.path.join(ROOT, "standins")


def lay_out_plain_package(root):
    """Writes the package into the directory `root` (a pathlib.Path) and
    returns the import path entry that makes it `corvanecore`."""
    package = root / "corvanecore"
    package.mkdir(parents=True)
    sources = [(os.path.join(ROOT, "bench", "plain_vantro.py"), "vantro.py")]
    sources += [(os.path.join(STANDINS, "corvanecore", name), name)
                for name in ("systemutils.py", "messages.py")]
    for source, name in sources:
        with open(source) as f:
            (package / name).write_text(f.read())
    return str(root)
