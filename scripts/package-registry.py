#!/usr/bin/env python3
"""Writes the installer's registration rows of one control DLL as a WiX include.

    package-registry.py <x64|x86> <out.wxi>

The rows are what the DLL's own registration writes, read from the same sources: the registry
scripts the DLL carries as resources (src/control/*.rgs, the ones OrvelRozerirOzuzad.rc names)
and the type library's identities from the IDL (what registering the type library adds: the
library key with its platform path, FLAGS and HELPDIR, and one Interface key per interface).
%MODULE% becomes the installed DLL's path. The ProgID keys and the type library's own values,
one key for both registry views, come only with the 64-bit DLL's rows. A key the script marks ForceRemove is removed with
everything below it on uninstall; NoRemove keys are only paths. (wixl has no RegistryKey Action:
a key-only row is written as a RegistryValue named "*" or "+" with no data, which is what the
Registry table holds for one.) scripts/package-test.sh compares
the registry an MSI install leaves with what regsvr32 writes, so that the two cannot drift apart.
"""
import re
import sys
from pathlib import Path
from xml.etree import ElementTree
from xml.sax.saxutils import quoteattr

ROOT = Path(__file__).resolve().parent.parent
CONTROL = ROOT / "src" / "control"
# The proxy/stub classes registering a type library names: OLE automation's for a dual interface,
# the dispatch one's for a dispinterface.
AUTOMATION_PROXY = "{00020424-0000-0000-C000-000000000046}"
DISPATCH_PROXY = "{00020420-0000-0000-C000-000000000046}"


def script_files():
    rc = (CONTROL / "OrvelRozerirOzuzad.rc").read_text()
    return [CONTROL / name for name in re.findall(r'^\s*\w+\s+REGISTRY\s+"([^"]+)"', rc, re.M)]


def tokens(text):
    pos = 0
    text = text.lstrip("\ufeff")
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos >= len(text):
            return
        if text[pos] == "'":
            out = []
            pos += 1
            while True:
                if pos >= len(text):
                    raise ValueError("unterminated quoted text")
                if text[pos] == "'":
                    if text[pos + 1 : pos + 2] == "'":
                        out.append("'")
                        pos += 2
                        continue
                    pos += 1
                    break
                out.append(text[pos])
                pos += 1
            yield ("q", "".join(out))
        else:
            start = pos
            while pos < len(text) and not text[pos].isspace():
                pos += 1
            yield ("w", text[start:pos])


class Script:
    """A registry script as nested keys: (flag, name, data, values, children)."""

    def __init__(self, text):
        self.toks = list(tokens(text))
        self.i = 0

    def next(self):
        if self.i >= len(self.toks):
            raise ValueError("the script ends inside a block")
        tok = self.toks[self.i]
        self.i += 1
        return tok

    def parse(self):
        roots = []
        while self.i < len(self.toks):
            _, root = self.next()
            if root.upper() not in ("HKCR", "HKEY_CLASSES_ROOT"):
                raise ValueError("only HKCR scripts are expected, not " + root)
            if self.next() != ("w", "{"):
                raise ValueError("{ expected")
            keys, values = self.block()
            if values:
                raise ValueError("a value directly under a root key")
            roots.extend(keys)
        return roots

    def data(self):
        kind, text = self.next()[1], self.next()[1]
        if kind.lower() == "s":
            return ("string", text)
        if kind.lower() == "e":
            return ("expandable", text)
        if kind.lower() == "d":
            return ("integer", str(int(text, 0)))
        raise ValueError("unknown value type " + kind)

    def block(self):
        keys = []
        values = []
        while True:
            quoted, word = self.next()
            if quoted == "w" and word == "}":
                return keys, values
            flag = None
            if quoted == "w" and word.lower() in ("noremove", "forceremove", "delete", "val"):
                flag = word.lower()
                quoted, word = self.next()
            name = word
            data = None
            tok = self.next()
            if tok == ("w", "="):
                data = self.data()
                tok = self.next()
            if flag == "val":
                values.append((name, data))
                self.i -= 1
                continue
            children = ([], [])
            if tok == ("w", "{"):
                children = self.block()
            else:
                self.i -= 1
            keys.append((flag, name, data, children))


def idl_identities():
    idl = (CONTROL / "OrvelRozerirOzuzad.idl").read_text()
    block = re.search(r"\[([^\]]*)\]\s*library\s+\w+", idl)
    if not block:
        raise ValueError("the library block of the IDL was not found")
    attributes = block.group(1)

    def attribute(pattern):
        found = re.search(pattern, attributes)
        if not found:
            raise ValueError("the library has no " + pattern)
        return found.group(1)

    # The library's own LIBFLAGS, as RegisterTypeLib writes them under FLAGS (the "has a disk
    # image" flag a loaded library adds is not the library's and is not written).
    flags = sum(bit for name, bit in (("restricted", 1), ("control", 2), ("hidden", 4))
                if re.search(r"\b%s\b" % name, attributes))
    interfaces = []
    for declared, kind, name in re.findall(r"\[([^\]]*)\]\s*(dispinterface|interface)\s+(\w+)", idl):
        iid = re.search(r"uuid\(([-0-9A-Fa-f]+)\)", declared)
        if iid:
            interfaces.append((iid.group(1), name, kind))
    return {
        "libid": "{%s}" % attribute(r"uuid\(([-0-9A-Fa-f]+)\)").upper(),
        "version": attribute(r"version\(([\d.]+)\)"),
        "lcid": "%x" % int(attribute(r"lcid\((\d+)\)")),
        "name": attribute(r"helpstring\(\"([^\"]*)\"\)"),
        "flags": str(flags),
        "interfaces": [("{%s}" % iid.upper(), name, kind) for iid, name, kind in interfaces],
    }


class Rows:
    def __init__(self):
        self.lines = []

    def value(self, key, name, data, indent):
        kind, text = data
        attrs = "Root=\"HKCR\" Key=%s" % quoteattr(key)
        if name is not None:
            attrs += " Name=%s" % quoteattr(name)
        self.lines.append("%s<RegistryValue %s Type=\"%s\" Value=%s/>"
                          % (indent, attrs, kind, quoteattr(text)))

    # The installer's own marks for a key without a value: "*" creates it on install and removes
    # it with everything below it on uninstall, "+" only creates it.
    def created_key(self, key, remove_tree, indent):
        self.lines.append("%s<RegistryValue Root=\"HKCR\" Key=%s Name=\"%s\" Type=\"string\" Value=\"\"/>"
                          % (indent, quoteattr(key), "*" if remove_tree else "+"))


def emit_keys(rows, parent, keys, module, indent):
    for flag, name, data, (children, values) in keys:
        if flag == "delete":
            continue
        path = parent + "\\" + name if parent else name
        if flag == "forceremove" or (data is None and not values and not children):
            rows.created_key(path, flag == "forceremove", indent)
        if data is not None:
            rows.value(path, None, (data[0], data[1].replace("%MODULE%", module)), indent)
        for value_name, value_data in values:
            rows.value(path, value_name,
                       (value_data[0], value_data[1].replace("%MODULE%", module)), indent)
        emit_keys(rows, path, children, module, indent)


def folder_path(folder):
    """The installed folder's path without the separator a folder property ends with, the way
    RegisterTypeLib writes HELPDIR: the parent folder's property and the folder's own name, from
    the package source. (The folder ids are private properties: nobody moves the folder alone.)"""
    source = ElementTree.parse(ROOT / "packaging" / "OrvelRozerirOzuzad.wxs")
    ns = "{http://schemas.microsoft.com/wix/2006/wi}"
    for parent in source.iter(ns + "Directory"):
        for child in parent.findall(ns + "Directory"):
            if child.get("Id") == folder:
                return "[%s]%s" % (parent.get("Id"), child.get("Name"))
    raise ValueError("the package source has no folder " + folder)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("x64", "x86"):
        sys.exit("usage: package-registry.py <x64|x86> <out.wxi>")
    arch, out = sys.argv[1], Path(sys.argv[2])
    file_id, folder, platform = {"x64": ("Dll64", "InstallDir64", "win64"),
                                 "x86": ("Dll32", "InstallDir32", "win32")}[arch]
    module = "[#%s]" % file_id
    rows = Rows()
    indent = "  "
    for path in script_files():
        rows.lines.append("%s<!-- %s -->" % (indent, path.name))
        keys = Script(path.read_text(encoding="utf-8")).parse()
        if arch == "x86":
            # ProgID keys are one key for both registry views (Windows 7 and later): the 64-bit
            # component writes them; the 32-bit one keeps only its own view's class key.
            keys = [key for key in keys if key[1].upper() == "CLSID"]
        emit_keys(rows, "", keys, module, indent)

    lib = idl_identities()
    rows.lines.append("%s<!-- type library %s -->" % (indent, lib["name"]))
    base = "TypeLib\\%s\\%s" % (lib["libid"], lib["version"])
    # The type library key is one key for both views too: each DLL adds its platform's path,
    # the 64-bit rows the library's name, flags and help folder.
    if arch == "x64":
        rows.value(base, None, ("string", lib["name"]), indent)
    rows.value(base + "\\%s\\%s" % (lib["lcid"], platform), None, ("string", module), indent)
    if arch == "x64":
        rows.value(base + "\\FLAGS", None, ("string", lib["flags"]), indent)
        rows.value(base + "\\HELPDIR", None, ("string", folder_path(folder)), indent)
    for iid, name, kind in lib["interfaces"]:
        proxy = DISPATCH_PROXY if kind == "dispinterface" else AUTOMATION_PROXY
        key = "Interface\\" + iid
        rows.created_key(key, True, indent)
        rows.value(key, None, ("string", name), indent)
        rows.value(key + "\\ProxyStubClsid", None, ("string", proxy), indent)
        rows.value(key + "\\ProxyStubClsid32", None, ("string", proxy), indent)
        rows.value(key + "\\TypeLib", None, ("string", lib["libid"]), indent)
        rows.value(key + "\\TypeLib", "Version", ("string", lib["version"]), indent)

    out.write_text("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- Written by "
                   "scripts/package-registry.py; do not edit. -->\n<Include>\n"
                   + "\n".join(rows.lines) + "\n</Include>\n", encoding="utf-8")


if __name__ == "__main__":
    main()
