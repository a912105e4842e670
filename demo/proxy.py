"""Demo: ProxyClient's three requests against the stand-in process proxy,
the command lists it received, and a proxy that cannot be reached."""

from loopback import closed_address
from proxy_server import ProxyServer, answer, failure



def show(label, call):
    try:
        print(f"{label} -> {call()!r}")
    except Exception as e:  # show what the host would see
        text = str(e)
        print(f"{label} -> raises {type(e).__name__}: {text[:100]}{'...' if len(text) > 100 else ''}")


def run(vantro):
    print("\n== ProxyClient requests")
    with ProxyServer() as proxy:
        client = vantro.ProxyClient(proxy.address)
        print("base address:", client.address)
        show("_post_proxy", lambda: client._post_proxy('{"frame": "iris"}'))
        show("post_modexscore_proxy",
             lambda: client.post_modexscore_proxy("/tmp/models/glm_1.zip", "5.1,3.5"))
        show("post_hdfs_connector_proxy", lambda: client.post_hdfs_connector_proxy("hdfs://data/iris.csv"))
        print("commands received by the proxy (none of them run):")
        for rec in proxy.received:
            print(f"  {rec.method} {rec.path} {rec.command} input={rec.input!r}")

        proxy.answer_with(answer({"error": {"message": "chart failed", "code": 3}}))
        show("_post_proxy, answer with error", lambda: client._post_proxy("x"))
        show("post_modexscore_proxy, answer with error", lambda: client.post_modexscore_proxy(None, "x"))
        proxy.answer_with(answer(None))
        show("post_hdfs_connector_proxy, null answer", lambda: client.post_hdfs_connector_proxy("x"))
        proxy.answer_with(failure("  no such program\n", 500))
        show("_post_proxy, failure status", lambda: client._post_proxy("x"))

    down = vantro.ProxyClient(closed_address())
    show("post_hdfs_connector_proxy, proxy down", lambda: down.post_hdfs_connector_proxy("x"))
    show("_post_proxy, proxy down", lambda: down._post_proxy("x"))
