"""An independent writer and reader of upgrade packages (struct and hashlib
only), for tests that must not trust the programs' own code.

Layout: a 128-byte package header (identity 55 DE AD BE EF 55, version,
texts, upgrade ID, total content size at 88, MD5 of bytes 0..111 at 112),
then inner files: a 128-byte header (identity F1 E2 D3 C4, two words, content
size at 12, a 32-byte label at 16, MD5 of header bytes 0..111 + content at
112) followed by the content. Integers are big-endian.
"""
import hashlib
import struct
from dataclasses import dataclass, field

PACKAGE_IDENTITY = bytes.fromhex("55DEADBEEF55")
INNER_IDENTITY = bytes.fromhex("F1E2D3C4")
HEADER_SIZE = 128
SIGNATURE_LABEL = b"signature-ed25519"


class PackageError(Exception):
    """Carries the reader's error text for the defect found."""


def _text(value, width):
    raw = value.encode() if isinstance(value, str) else bytes(value)
    if len(raw) > width:
        raise ValueError("text longer than its field")
    return raw.ljust(width, b"\0")


def _field_text(raw):
    return raw.split(b"\0", 1)[0]


@dataclass
class Inner:
    label: bytes
    content: bytes
    word1: int = 0
    word2: int = 0


def inner_header(inner):
    head = INNER_IDENTITY + struct.pack(">III", inner.word1, inner.word2, len(inner.content))
    head += _text(inner.label, 32) + b"\0" * 64
    return head + hashlib.md5(head + inner.content).digest()


def package_header(total, version=1, upgrade_name=b"", release_name=b"", file_date=b"",
                   upgrade_id=0, aux1=b"", aux2=b"", aux_word=0):
    head = PACKAGE_IDENTITY + struct.pack(">H", version) + _text(upgrade_name, 32)
    head += _text(release_name, 16) + _text(file_date, 8) + struct.pack(">I", upgrade_id)
    head += _text(aux1, 8) + _text(aux2, 8) + struct.pack(">II", aux_word, total) + b"\0" * 20
    return head + hashlib.md5(head).digest()


def build_package(inners, total=None, **fields):
    """The package bytes; total defaults to the sum of the content sizes."""
    if total is None:
        total = sum(len(i.content) for i in inners)
    data = package_header(total, **fields)
    for inner in inners:
        data += inner_header(inner) + inner.content
    return data


def reseal(data):
    """Recomputes every MD5, as anyone holding a package can."""
    data = bytearray(data)
    data[112:128] = hashlib.md5(bytes(data[:112])).digest()
    at = HEADER_SIZE
    while at + HEADER_SIZE <= len(data):
        size = struct.unpack_from(">I", data, at + 12)[0]
        end = at + HEADER_SIZE + size
        if end > len(data):
            break
        data[at + 112:at + 128] = hashlib.md5(bytes(data[at:at + 112]) +
                                              bytes(data[at + 128:end])).digest()
        at = end
    return bytes(data)


@dataclass
class ParsedInner:
    label: bytes          # all 32 bytes
    word1: int
    word2: int
    offset: int           # of the content
    content: bytes
    header_start: int


@dataclass
class ParsedPackage:
    version: int
    upgrade_name: bytes
    release_name: bytes
    file_date: bytes
    upgrade_id: int
    aux1: bytes
    aux2: bytes
    aux_word: int
    total: int
    inners: list = field(default_factory=list)

    def signature(self):
        """(signed bytes length, signature) of the last inner file when it is labelled signature..."""
        if self.inners and self.inners[-1].label.startswith(b"signature"):
            last = self.inners[-1]
            return last.header_start, last.content
        return None


def parse_package(data):
    """Reads package bytes as the device does; raises PackageError with the
    device reader's text for the first defect."""
    if len(data) < HEADER_SIZE:
        raise PackageError("Unable to read header bytes")
    head = data[:HEADER_SIZE]
    if head[:6] != PACKAGE_IDENTITY or hashlib.md5(head[:112]).digest() != head[112:128]:
        raise PackageError("Unable to parse header")
    version, = struct.unpack_from(">H", head, 6)
    upgrade_id, = struct.unpack_from(">I", head, 64)
    aux_word, total = struct.unpack_from(">II", head, 84)
    pkg = ParsedPackage(version, _field_text(head[8:40]), _field_text(head[40:56]),
                        _field_text(head[56:64]), upgrade_id, _field_text(head[68:76]),
                        _field_text(head[76:84]), aux_word, total)
    at, summed = HEADER_SIZE, 0
    while True:
        inner = data[at:at + HEADER_SIZE]
        if len(inner) < HEADER_SIZE:
            raise PackageError("Unable to read inner file header")
        if inner[:4] != INNER_IDENTITY:
            raise PackageError("Unable to parse inner header")
        word1, word2, size = struct.unpack_from(">III", inner, 4)
        content = data[at + HEADER_SIZE:at + HEADER_SIZE + size]
        if len(content) < size:
            raise PackageError("Unable to read bytes")
        if hashlib.md5(inner[:112] + content).digest() != inner[112:128]:
            raise PackageError("Inner header MD5 check failed")
        pkg.inners.append(ParsedInner(inner[16:48], word1, word2, at + HEADER_SIZE, content, at))
        at += HEADER_SIZE + size
        summed += size
        if summed == total:
            return pkg


def read_package(path):
    with open(path, "rb") as f:
        return parse_package(f.read())
