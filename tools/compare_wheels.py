"""Compares two wheels of the project built for one interpreter: the same
files with the same contents outside the metadata, the same WHEEL tag and
the same METADATA fields.  Used to hold the CMake-driving backend path to
what scikit-build-core makes.  Usage: compare_wheels.py REFERENCE OTHER"""

import email.parser
import hashlib
import sys
import zipfile


def describe(path):
    z = zipfile.ZipFile(path)
    files, meta = {}, {}
    for name in z.namelist():
        if ".dist-info/" in name:
            meta[name.split(".dist-info/", 1)[1]] = z.read(name)
        else:
            files[name] = hashlib.sha256(z.read(name)).hexdigest()
    metadata = email.parser.BytesParser().parsebytes(meta.pop("METADATA"))
    fields = sorted((k, " ".join(v.split())) for k, v in metadata.items() if k != "Metadata-Version")
    wheel = email.parser.BytesParser().parsebytes(meta.pop("WHEEL"))
    meta.pop("RECORD")
    return {
        "files": files,
        "other metadata files": sorted(meta),
        "metadata fields": fields,
        "description": metadata.get_payload(),
        "tags": wheel.get_all("Tag"),
        "purelib": wheel["Root-Is-Purelib"],
    }


def main(reference, other):
    a, b = describe(reference), describe(other)
    problems = []
    for key in a:
        if a[key] != b[key]:
            problems.append("%s differ:\n  %s\n  %s" % (key, a[key], b[key]))
    for p in problems:
        print(p)
    print("the two wheels agree" if not problems else "the two wheels differ")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
