"""Drives corvanecore.vantro against stand-in servers on 127.0.0.1 and
prints what happens.  Run it with `bash tools/demo.sh`."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "standins"))
sys.path.insert(0, HERE)

import jobs  # noqa: E402
import proxy  # noqa: E402
import verbs  # noqa: E402


def main():
    import corvanecore.vantro as vantro

    print("corvanecore.vantro loaded from", vantro.__file__)
    verbs.run(vantro)
    jobs.run(vantro)
    proxy.run(vantro)


if __name__ == "__main__":
    main()
