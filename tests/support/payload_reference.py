"""Plain-Python statement of the payload encoding rules, the yardstick of the
payload tests.  `module` is the loaded module: nested lists are rendered by
whatever its `list_to_str` is at that moment, as the module does; without it
the reference renders nested lists itself."""


def list_to_str(arr, module=None):
    if arr is None:
        raise TypeError("'NoneType' object is not iterable")
    parts = []
    i = 0
    while i < len(arr):  # by index, the length read again before each step
        item = arr[i]
        if isinstance(item, list):
            parts.append(module.list_to_str(item) if module is not None else list_to_str(item))
        else:
            parts.append(str(item))
        i += 1
    return "[%s]" % ",".join(parts)


def is_key_reference(value):
    return (isinstance(value, dict) and "__meta" in value
            and bool(value["__meta"]["schema_name"].endswith("KeyV3")))


def prepare_data_payload(data, module=None, proxy=False):
    render = (lambda v: module.list_to_str(v)) if module is not None else list_to_str
    result = {}
    for key, value in data.items():
        if value is None:
            continue
        if proxy and key == "params":
            result[key] = value
        elif isinstance(value, list):
            result[key] = render(value)
        elif is_key_reference(value):
            result[key] = value["name"]
        elif proxy and isinstance(value, int):
            result[key] = value
        else:
            result[key] = str(value)
    return result


def prepare_data_payload_proxy(data, module=None):
    return prepare_data_payload(data, module, proxy=True)


def outcome(fn, *args):
    """What a call gives: ("ok", result) or ("raises", type, message)."""
    try:
        return ("ok", fn(*args))
    except Exception as e:  # the comparison is the point
        return ("raises", type(e), str(e))


def same_payload(got, want):
    """Exact equality of two encoded payloads: the same keys in the same
    order, and each value of the same type with the same text (texts
    compare equal only when their widths match as well) or the same
    object where the rules keep the value unchanged."""
    if list(got) != list(want):
        return False
    for key in want:
        g, w = got[key], want[key]
        if type(g) is not type(w):
            return False
        if isinstance(w, str):
            if g != w:
                return False
        elif g is not w:
            return False
    return True
