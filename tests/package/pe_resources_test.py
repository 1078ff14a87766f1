"""Reads the resources of the built dornavel.exe with Debian's python3-pefile:
the version resource's numbers and texts, and the application manifest that
keeps Windows from treating the program as a legacy one.

Usage: pe_resources_test.py PROGRAM.exe

Without pefile the tests are skipped: the run exits 77, or fails when CI=true.
"""

import pathlib
import sys
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from harness import exit_status  # noqa: E402

try:
    import pefile
except ImportError:
    pefile = None

PROGRAM = None  # set from the command line

RT_MANIFEST = 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"

# Windows Vista, 7, 8, 8.1, and 10 with 11, as Microsoft numbers them.
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}

VERSION_TEXTS = {
    b"FileVersion": b"1.0.0.0",
    b"ProductVersion": b"1.0.0.0",
    b"ProductName": b"Dornavel",
    b"OriginalFilename": b"dornavel.exe",
    b"LegalCopyright": b"Copyright (c) The Dornavel authors",
}


def load():
    return pefile.PE(PROGRAM)


class ResourceTest(unittest.TestCase):

    def setUp(self):
        if pefile is None:
            self.skipTest("python3-pefile is not installed (apt-get install python3-pefile)")
        self.pe = load()

    def version_texts(self):
        texts = {}
        for info in getattr(self.pe, "FileInfo", None) or []:
            for block in info:
                for table in getattr(block, "StringTable", []):
                    texts.update(table.entries)
        return texts

    def manifests(self):
        """(id, bytes) of every RT_MANIFEST resource."""
        found = []
        for kind in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if kind.id != RT_MANIFEST:
                continue
            for name in kind.directory.entries:
                for language in name.directory.entries:
                    at = language.data.struct
                    found.append((name.id, self.pe.get_data(at.OffsetToData, at.Size)))
        return found

    def test_version_numbers(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        one = (1 << 16, 0)  # 1.0 and 0.0
        self.assertEqual(one, (fixed.FileVersionMS, fixed.FileVersionLS))
        self.assertEqual(one, (fixed.ProductVersionMS, fixed.ProductVersionLS))
        self.assertEqual(1, fixed.FileType, "not an application")

    def test_version_texts(self):
        texts = self.version_texts()
        for key, value in VERSION_TEXTS.items():
            with self.subTest(key.decode()):
                self.assertEqual(value, texts.get(key))
        self.assertTrue(texts.get(b"FileDescription", b"").strip(), "no file description")

    def test_one_manifest_for_the_process(self):
        self.assertEqual([1], [id for id, _ in self.manifests()])

    def test_manifest_asks_for_the_invokers_rights(self):
        (_, data), = self.manifests()
        root = ElementTree.fromstring(data)
        self.assertEqual(ASM_V1 + "assembly", root.tag)
        levels = root.findall(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                              f"{ASM_V3}requestedExecutionLevel")
        self.assertEqual([{"level": "asInvoker", "uiAccess": "false"}], [e.attrib for e in levels])

    def test_manifest_names_every_windows_since_vista(self):
        (_, data), = self.manifests()
        root = ElementTree.fromstring(data)
        ids = [e.get("Id") for e in root.iter(f"{COMPATIBILITY}supportedOS")]
        self.assertEqual(SUPPORTED_OS, set(ids))
        self.assertEqual(len(SUPPORTED_OS), len(ids))

    def test_manifest_keeps_the_consoles_code_page(self):
        (_, data), = self.manifests()
        root = ElementTree.fromstring(data)
        self.assertEqual([], [e.tag for e in root.iter() if e.tag.endswith("activeCodePage")])


def main():
    global PROGRAM
    PROGRAM = sys.argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    return exit_status(unittest.TextTestRunner(verbosity=2).run(suite))


if __name__ == "__main__":
    sys.exit(main())
