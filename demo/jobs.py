"""Demo: a model-server job followed with progress reports, and its result
downloaded into a file."""

import logging
import os
import sys
import tempfile

from model_server import (ModelServer, broken_body, bytes_answer, job_lifecycle)

RESULT = b"".join(b"%d,%.3f\n" % (row, (row * 37 % 100) / 100) for row in range(5000))


class PrintingTask:
    """Stands in for the host's task: prints each progress report."""

    def sync(self, key, progress):
        data = progress["data"]
        print(f"  task.sync(key={key!r}): {progress['type']} progress {data['progress']:.2f} "
              f"{data['msg']!r} done={data['done']}")


class ShowLogs:
    """Shows the root logger's INFO lines on stdout for the duration."""

    def __enter__(self):
        self.handler = logging.StreamHandler(sys.stdout)
        self.handler.setFormatter(logging.Formatter("  log %(levelname)s: %(message)s"))
        root = logging.getLogger()
        self.level = root.level
        root.addHandler(self.handler)
        root.setLevel(logging.INFO)

    def __exit__(self, *exc):
        root = logging.getLogger()
        root.removeHandler(self.handler)
        root.setLevel(self.level)


def run(vantro):
    print("\n== VantroClient job tracking and streamed download")
    with ModelServer() as server, ShowLogs(), tempfile.TemporaryDirectory() as tmp:
        server.add_job("demo-job", job_lifecycle("demo-job", progress=(0.4, 1.0)),
                       start=("POST", "/3/ModelBuilders/demo"))
        server.on("GET", "/3/Jobs/demo-job/result", bytes_answer(RESULT))
        server.on("GET", "/3/Jobs/demo-job/partial", broken_body(len(RESULT), 4000, chunked=True))
        client = vantro.VantroClient(server.address)

        entity = client._post_form("3/ModelBuilders/demo", {"training_frame": "iris"})
        print("job started:", entity["job"]["key"]["name"])
        print("following it (one poll a second), window 0.2 to 0.8 of the host task:")
        record = client._track_job_progress(entity, task=PrintingTask(), min=0.2, max=0.8,
                                            job_key="demo-task")
        print(f"job ended: status {record['status']}, progress {record['progress']}")

        target = os.path.join(tmp, "results", "demo-job.csv")
        saved = client._get_stream("3/Jobs/demo-job/result", {"format": "csv"}, target)
        print("_get_stream ->", saved)
        print(f"  {saved['saved_to']}: {os.path.getsize(saved['saved_to'])} bytes")

        print("a second download that breaks off part-way, onto the same file:")
        print("_get_stream ->", client._get_stream("3/Jobs/demo-job/partial", None, target))
        with open(target, "rb") as f:
            intact = f.read() == RESULT
        print(f"  {target} still holds the complete result: {intact} "
              f"({os.path.getsize(target)} bytes)")
