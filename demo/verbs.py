"""Demo: the request verbs of VantroClient and how answers are handled."""

from model_server import ModelServer, json_answer, text_answer


def run(vantro):
    print("\n== VantroClient request verbs")
    with ModelServer() as server:
        server.on("GET", "/3/Frames", json_answer({"frames": [{"name": "iris", "rows": 150}]}))
        server.on("POST", "/3/Parse", lambda rec, h: json_answer({"echo": rec.form()}))
        server.on("GET", "/3/Broken", text_answer("upstream exploded", 500))
        server.on("POST", "/3/ModelBuilders/glm", json_answer(
            {"stacktrace": "java.lang.IllegalArgumentException: Response cannot be constant"}, 400))
        server.on("DELETE", "/3/Frames/gone", json_answer(
            {"stacktrace": ["KeyNotFound", "frames/gone"]}, 404))

        client = vantro.VantroClient(server.address)
        print("base address:", client.address)
        print("_get 3/Frames ->", client._get("3/Frames", {"row_count": 10}))
        print("_post_form 3/Parse ->", client._post_form("3/Parse", {
            "source_frames": ["a.csv", "b.csv"],
            "destination_frame": {"__meta": {"schema_name": "FrameKeyV3"}, "name": "ab_frame"},
            "check_header": 1, "chunk_size": None}))
        for label, call in [
            ("_get 3/Broken", lambda: client._get("3/Broken", None)),
            ("_post 3/ModelBuilders/glm", lambda: client._post("3/ModelBuilders/glm", {"x": 1})),
            ("_delete 3/Frames/gone", lambda: client._delete("3/Frames/gone")),
        ]:
            try:
                call()
            except Exception as e:  # show what the host would see
                print(f"{label} -> raises {type(e).__name__}: {e}")
