"""Stand-in for the host's ``corvanecore.messages``: ``VantroProgress``, the
progress message that the job tracker hands to the host's task.

Used by the tests and the demo only; never installed with the module.
"""


class VantroProgress:
    def __init__(self, progress=0, msg="", done=False):
        self.progress = progress
        self.msg = msg
        self.done = done

    def dump(self):
        return {"progress": self.progress, "msg": self.msg, "done": self.done}

    def __repr__(self):
        return f"VantroProgress(progress={self.progress!r}, msg={self.msg!r}, done={self.done!r})"
