"""Times the payload encoders and the per-request overhead of a verb, each
beside the fastest plain-Python code that gives the same result.

    PYTHONPATH=build/dev/pkg python bench/bench_payload.py [--quick]

Every figure is the best of several timeit.repeat runs, in milliseconds per
call (microseconds for the single request).  The ratio is Python time over
module time: above 1 the module is faster.
"""

import argparse
import os
import random
import sys
import timeit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "standins"))

import corvanecore.vantro as vantro  # noqa: E402


# ---------------------------------------------------------------------------
# Plain-Python expressions of the same results

def py_list_to_str(xs):
    return "[" + ",".join(map(str, xs)) + "]"


def py_nested_list_to_str(xss):
    return "[" + ",".join(["[" + ",".join(map(str, xs)) + "]" for xs in xss]) + "]"


def py_prepare_data_payload(data):
    return {k: ("[" + ",".join(map(str, v)) + "]" if isinstance(v, list)
                else v["name"] if isinstance(v, dict) and "__meta" in v
                and v["__meta"]["schema_name"].endswith("KeyV3")
                else str(v))
            for k, v in data.items() if v is not None}


def py_prepare_data_payload_proxy(data):
    return {k: (v if k == "params"
                else "[" + ",".join(map(str, v)) + "]" if isinstance(v, list)
                else v["name"] if isinstance(v, dict) and "__meta" in v
                and v["__meta"]["schema_name"].endswith("KeyV3")
                else v if isinstance(v, int)
                else str(v))
            for k, v in data.items() if v is not None}


# ---------------------------------------------------------------------------
# A request stand-in bound into the module, and the same client in Python

class CannedResponse:
    status_code = 200

    def __init__(self, body):
        self._body = body

    def json(self):
        return self._body


class RecordingRequests:
    """Answers every get with one canned response and keeps the last call."""

    def __init__(self):
        import requests as real

        self.codes = real.codes
        self.Response = real.Response
        self.response = CannedResponse({"frames": [{"name": "iris", "rows": 150}]})
        self.last = None

    def get(self, url, params=None):
        self.last = (url, params)
        return self.response


requests = None  # bound to the stand-in by main(), read by PyClient


class PyClient:
    def __init__(self, address="http://localhost:54321"):
        self.address = address

    def _handle(self, r):
        if r.status_code == requests.codes.ok:
            return r.json()
        raise vantro.VantroClientException(r.text)

    def _get(self, uri, data):
        r = requests.get(self.address + "/" + uri, params=data)
        return self._handle(r)


# ---------------------------------------------------------------------------
# Inputs

def key_reference(kind, name):
    return {"__meta": {"schema_version": 3, "schema_name": kind + "KeyV3", "schema_type": "Key"},
            "name": name, "type": "Key<" + kind + ">", "URL": "/3/" + kind + "s/" + name}


def realistic_request(rng):
    """About 40 fields of a model-building request."""
    columns = ["feature_%03d_%s" % (i, rng.choice(["num", "cat", "txt", "date"]))
               for i in range(500)]
    request = {
        "training_frame": key_reference("Frame", "train.hex"),
        "validation_frame": key_reference("Frame", "valid.hex"),
        "model_id": key_reference("Model", "glm_model_1"),
        "response_column": "target",
        "ignored_columns": columns,
        "interaction_pairs": columns[:40],
        "family": "binomial",
        "solver": "IRLSM",
        "alpha": [0.0, 0.25, 0.5],
        "lambda": [1e-5, 1e-4],
        "lambda_search": True,
        "nlambdas": 30,
        "standardize": True,
        "intercept": True,
        "non_negative": False,
        "max_iterations": 200,
        "objective_epsilon": 1e-6,
        "beta_epsilon": 0.0001,
        "gradient_epsilon": 1e-6,
        "link": "logit",
        "prior": -1.0,
        "max_active_predictors": 5000,
        "seed": 1234567890123,
        "nfolds": 5,
        "fold_assignment": "Modulo",
        "fold_column": None,
        "weights_column": None,
        "offset_column": None,
        "keep_cross_validation_predictions": False,
        "keep_cross_validation_models": True,
        "balance_classes": False,
        "max_after_balance_size": 5.0,
        "max_runtime_secs": 0,
        "missing_values_handling": "MeanImputation",
        "compute_p_values": False,
        "remove_collinear_columns": False,
        "score_each_iteration": False,
        "stopping_rounds": 0,
        "stopping_metric": "AUTO",
        "stopping_tolerance": 0.001,
        "custom_metric_func": None,
        "params": {"x": columns[:10], "y": "target"},
    }
    return request


def large_request(rng, n=100_000):
    """A dictionary of n entries of every common kind, mostly scalars."""
    values = [
        lambda i: i * 7919,
        lambda i: "value_%d" % i,
        lambda i: i % 3 == 0,
        lambda i: i / 7.0,
        lambda i: None,
        lambda i: -i,
        lambda i: "v%d" % (i % 97),
        lambda i: [i, i + 1, i + 2],
    ]
    return {"field_%d" % i: values[rng.randrange(len(values))](i) for i in range(n)}


# ---------------------------------------------------------------------------
# Timing

def best(fn, number, repeat):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def row(label, ours, theirs, number, repeat, target, unit=1e3, unit_name="ms"):
    a = ours()
    b = theirs()
    if a != b:
        raise SystemExit("different results for %s" % label)
    t_ours = best(ours, number, repeat)
    t_theirs = best(theirs, number, repeat)
    ratio = t_theirs / t_ours
    verdict = "ok" if ratio >= target else "MISSED"
    print("%-44s %10.3f %s %10.3f %s %7.2fx   (target %gx: %s)"
          % (label, t_ours * unit, unit_name, t_theirs * unit, unit_name, ratio, target,
             verdict))
    return ratio >= target


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    options = parser.parse_args()
    repeat = 3 if options.quick else 7

    rng = random.Random(20240611)
    ints = [rng.randrange(-10**9, 10**9) for _ in range(1_000_000)]
    texts = ["col_%d" % rng.randrange(10**6) for _ in range(1_000_000)]
    nested = [[rng.randrange(10**6) for _ in range(1000)] for _ in range(1000)]
    request = realistic_request(rng)
    large = large_request(rng)

    print("Python %s, %s" % (sys.version.split()[0], vantro.__file__))
    print("%-44s %13s %13s %8s" % ("case", "module", "plain Python", "ratio"))
    results = [
        row("list_to_str, 1,000,000 ints", lambda: vantro.list_to_str(ints),
            lambda: py_list_to_str(ints), 1, repeat, 4),
        row("list_to_str, 1,000,000 short texts", lambda: vantro.list_to_str(texts),
            lambda: py_list_to_str(texts), 1, repeat, 4),
        row("list_to_str, 1,000 lists of 1,000 ints", lambda: vantro.list_to_str(nested),
            lambda: py_nested_list_to_str(nested), 1, repeat, 4),
        row("prepare_data_payload, ~40 fields", lambda: vantro.prepare_data_payload(request),
            lambda: py_prepare_data_payload(request), 200, repeat, 2),
        row("prepare_data_payload_proxy, ~40 fields",
            lambda: vantro.prepare_data_payload_proxy(request),
            lambda: py_prepare_data_payload_proxy(request), 200, repeat, 2),
        row("prepare_data_payload, 100,000 entries", lambda: vantro.prepare_data_payload(large),
            lambda: py_prepare_data_payload(large), 1, repeat, 2),
        row("prepare_data_payload_proxy, 100,000 entries",
            lambda: vantro.prepare_data_payload_proxy(large),
            lambda: py_prepare_data_payload_proxy(large), 1, repeat, 2),
    ]
    # Texts only: str() is the identity, so a bare join gives the same text.
    # Shown for comparison; no target.
    row("  (beside: '[' + ','.join(texts) + ']')", lambda: vantro.list_to_str(texts),
        lambda: "[" + ",".join(texts) + "]", 1, repeat, 0)

    global requests
    stand_in = RecordingRequests()
    requests = stand_in
    saved = vantro.requests
    vantro.requests = stand_in
    try:
        client = vantro.VantroClient("http://127.0.0.1:54321")
        py_client = PyClient("http://127.0.0.1:54321")
        query = {"row_count": 10, "column_offset": 0}
        results.append(row("VantroClient._get overhead per request",
                           lambda: client._get("3/Frames/iris", query),
                           lambda: py_client._get("3/Frames/iris", query),
                           20_000, repeat, 1, 1e6, "us"))
    finally:
        vantro.requests = saved
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
