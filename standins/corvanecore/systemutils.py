"""Stand-in for the host's ``corvanecore.systemutils``: the least the client
module needs (``config`` with the two connector settings, ``InvalidDataError``).

Used by the tests and the demo only; never installed with the module.
"""


class _Config:
    """The host's settings object; the connector settings are texts, and the
    empty text means "none"."""

    def __init__(self):
        self.hdfs_app_jvm_args = ""
        self.hdfs_app_classpath = ""


config = _Config()


class InvalidDataError(Exception):
    """The host's error for input data that model interpretation cannot use."""
