"""The report schema of docs/json.md, transcribed from its tables (not from
the code), and the checks every --json document of the tests goes through."""

NULLABLE_STR = (str, type(None))
NULLABLE_INT = (int, type(None))

DIFFERENCE = {"path": str, "entry": str, "aspect": str, "expected": NULLABLE_STR,
              "actual": NULLABLE_STR, "image": NULLABLE_STR, "detail": NULLABLE_STR}
ENTRIES = {"directory", "file", "link", "node", "hardlink", "boot-image"}
ASPECTS = {"missing", "content", "mode", "owner", "target", "xattr", "kind", "compression",
           "names", "extra", "not-checked"}
IMAGES = {"kernel", "fdt", "bootloader", "bootloader_env"}

VERIFY = {"format": str, "version": int, "command": str, "manifest": str, "matches": bool,
          "checked": dict, "notChecked": int, "differences": list, "kept": list}
KEPT = {"path": str, "entry": str, "detail": str}
KEPT_ENTRIES = {"directory", "file", "link", "node"}
VERIFY_CHECKED = {"entries": int, "bootImagesCompared": int, "bootImagesKept": int}

DIFF = {"format": str, "version": int, "command": str, "tree": str, "manifest": str,
        "matches": bool, "changes": int, "differences": list, "kept": list}

INSPECT_COMMON = {"format": str, "version": int, "command": str, "file": str, "type": str}
PACKAGE = dict(INSPECT_COMMON, size=int, header=dict, innerFiles=list, check=dict,
               signature=dict)
HEADER = {"version": int, "upgradeName": str, "releaseName": str, "fileDate": str,
          "upgradeId": int, "auxiliaryText1": str, "auxiliaryText2": str, "auxiliaryWord": int,
          "contentSize": int, "digestValid": bool}
INNER = {"index": int, "label": str, "size": int, "offset": int, "md5": str, "digestValid": bool}
CHECK = {"ok": bool, "error": NULLABLE_STR}
SIGNATURE = {"state": str, "innerFile": NULLABLE_INT, "keyFile": NULLABLE_STR,
             "detail": NULLABLE_STR}
SIGNATURE_STATES = {"valid", "bad", "no-key", "none", "unchecked", "not-parsed"}

MANIFEST = dict(INSPECT_COMMON, summary=dict, extension=(dict, type(None)), boards=list)
SUMMARY = {"directories": int, "files": int, "fileBytes": int, "compressedBytes": int,
           "links": int, "partitionImages": int, "bootImages": int}
EXTENSION = {"version": str, "setIdOrSticky": list, "owners": list, "hardlinks": list,
             "nodes": list, "xattrs": list, "mountPoints": list}
EXTENSION_ROWS = {
    "setIdOrSticky": {"path": str, "mode": str},
    "owners": {"path": str, "uid": NULLABLE_INT, "gid": NULLABLE_INT},
    "hardlinks": {"path": str, "target": str},
    "nodes": {"path": str, "kind": str, "major": NULLABLE_INT, "minor": NULLABLE_INT,
              "mode": NULLABLE_STR, "uid": NULLABLE_INT, "gid": NULLABLE_INT},
    "xattrs": {"path": str, "name": str, "size": int},
    "mountPoints": {"path": str},
}
BOARD = {"mainboardId": NULLABLE_INT, "mainboardRev": NULLABLE_INT, "mainboardMod": NULLABLE_INT,
         "subboardId": NULLABLE_INT, "subboardRev": NULLABLE_INT, "subboardMod": NULLABLE_INT,
         "images": list}
BOARD_IMAGE = {"type": str, "name": str, "doNotChange": bool, "size": int,
               "sha1sum": NULLABLE_STR}


def keys(obj, table):
    """Exactly the table's keys, in its order, each of its type (a bool is
    no integer here)."""
    assert isinstance(obj, dict), obj
    assert list(obj) == list(table), "keys %s, schema %s" % (list(obj), list(table))
    for key, kind in table.items():
        kinds = kind if isinstance(kind, tuple) else (kind,)
        value = obj[key]
        assert isinstance(value, kinds) and not (isinstance(value, bool) and bool not in kinds), \
            (key, value)


def header(doc, command):
    assert (doc["format"], doc["version"], doc["command"]) == ("vorn-report", 1, command)


def differences(doc, diff=False):
    for d in doc["differences"]:
        keys(d, DIFFERENCE)
        assert d["entry"] in ENTRIES and d["aspect"] in ASPECTS, d
        assert (d["image"] in IMAGES) == (d["entry"] == "boot-image"), d
        if diff:
            # not-checked: a file of the tree that could not be read
            assert d["aspect"] not in ("compression", "names") and d["image"] is None, d
    paths = [d["path"].encode("utf-8", "surrogateescape") for d in doc["differences"]]
    assert paths == sorted(paths)
    assert doc["matches"] == (doc["differences"] == [])


def kept(doc):
    for k in doc["kept"]:
        keys(k, KEPT)
        assert k["entry"] in KEPT_ENTRIES, k
    paths = [k["path"].encode("utf-8", "surrogateescape") for k in doc["kept"]]
    assert paths == sorted(paths)


def verify_report(doc):
    keys(doc, VERIFY)
    header(doc, "verify")
    keys(doc["checked"], VERIFY_CHECKED)
    differences(doc)
    kept(doc)
    assert doc["notChecked"] == sum(d["aspect"] == "not-checked" for d in doc["differences"])


def diff_report(doc):
    keys(doc, DIFF)
    header(doc, "diff")
    differences(doc, diff=True)
    kept(doc)
    assert doc["changes"] == len(doc["differences"])


def package_report(doc):
    keys(doc, PACKAGE)
    header(doc, "inspect")
    assert doc["type"] == "package"
    keys(doc["header"], HEADER)
    for inner in doc["innerFiles"]:
        keys(inner, INNER)
        assert len(inner["md5"]) == 32
    keys(doc["check"], CHECK)
    assert (doc["check"]["error"] is None) == doc["check"]["ok"]
    keys(doc["signature"], SIGNATURE)
    assert doc["signature"]["state"] in SIGNATURE_STATES


def manifest_report(doc):
    keys(doc, MANIFEST)
    header(doc, "inspect")
    assert doc["type"] == "manifest"
    keys(doc["summary"], SUMMARY)
    if doc["extension"] is not None:
        keys(doc["extension"], EXTENSION)
        for group, row in EXTENSION_ROWS.items():
            for item in doc["extension"][group]:
                keys(item, row)
    for board in doc["boards"]:
        keys(board, BOARD)
        for image in board["images"]:
            keys(image, BOARD_IMAGE)
            assert (image["sha1sum"] is None) == image["doNotChange"]
