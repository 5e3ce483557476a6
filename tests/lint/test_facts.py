"""Each fact the product states in more than one place, held to its home on
the C++ and CMake side: the three Asterisk files (src/asterisk/files.h, the
one C++ file but tests that spells them),
the console's banner and apartment-list headings (src/base/console_texts.h)
and the version (project() in CMakeLists.txt). The other homes: the test
tooling's kttest.facts, the role's vars, the autopkgtest, the Debian
changelog (whose releases are VERSION.N) and the manual pages. And which
room uses which: every list of rooms the build gives a view of (kt_room,
kt_sees, kt_fuzzer) held to what its files include, and the developers'
table held to the kt_room calls."""

import os
import re
import subprocess
import unittest

from kttest import SOURCE, facts


def source(*parts):
    with open(os.path.join(SOURCE, *parts), encoding="utf-8") as f:
        return f.read()


def cxx_string(literal):
    """The text of a plain C++ string literal's inside; only the escapes
    the sources use."""
    escapes = {"n": "\n", '"': '"', "\\": "\\"}
    return re.sub(r"\\(.)", lambda m: escapes[m.group(1)], literal)


def string_views(text):
    return {name: cxx_string(value) for name, value in re.findall(
        r'inline constexpr std::string_view (k\w+) =\s*"((?:[^"\\]|\\.)*)";', text)}


# The homes on the C++ and CMake side.
FILES_H = source("src", "asterisk", "files.h")
_names = string_views(FILES_H)
ASTERISK_FILES = tuple(_names[k] for k in re.findall(r"\{(k\w+File), Secrecy::", FILES_H))
TEXTS = string_views(source("src", "base", "console_texts.h"))
VERSION = re.search(r"project\(kt-dahua-set VERSION (\S+)", source("CMakeLists.txt")).group(1)

ROLE_VARS = source("deploy", "ansible", "roles", "kt_dahua_set", "vars", "main.yml")
SMOKE = source("debian", "tests", "smoke")
MANPAGES = ("kt-dahua-set.8", "kt-dahua-set-guard.8", "kt-dahua-set-preview.8")


def yaml_value(text, key):
    """A top-level key's double-quoted value (no escapes in these)."""
    m = re.search(r'(?m)^%s: "([^"\\]*)"$' % re.escape(key), text)
    return m.group(1) if m else None


def changelog_field(name):
    return subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(SOURCE, "debian", "changelog"),
                           "-S", name], check=True, capture_output=True, text=True,
                          timeout=60).stdout.strip()


class OneHome(unittest.TestCase):
    def test_the_cxx_homes_are_read(self):
        # What the others are held to must itself be found: each file the
        # table lists, by a name of its own, the wizard file among them.
        self.assertTrue(ASTERISK_FILES)
        self.assertEqual(len(set(ASTERISK_FILES)), len(ASTERISK_FILES))
        self.assertIn(_names["kWizardFile"], ASTERISK_FILES)
        for key in ("kBanner", "kVirtualHeading", "kRealHeading"):
            self.assertIn(key, TEXTS)
        self.assertRegex(VERSION, r"^\d+\.\d+\.\d+$")

    def test_every_other_home_says_what_the_cxx_and_cmake_ones_say(self):
        virtual, real = TEXTS["kVirtualHeading"], TEXTS["kRealHeading"]
        smoke_files = re.search(r'(?m)^asterisk_files="([^"]*)"$', SMOKE)
        smoke_banner = re.search(r"grep -qx '([^']*)\[0-9\.\]\*'", SMOKE)
        cases = [
            ("kttest.facts: the files, in order", facts.ASTERISK_FILES, ASTERISK_FILES),
            ("kttest.facts: the banner", facts.BANNER_TEXT, TEXTS["kBanner"]),
            ("kttest.facts: the virtual heading", facts.VIRTUAL_HEADING + "\n", virtual),
            ("kttest.facts: the real heading", facts.REAL_HEADING + "\n", real),
            ("kttest.facts: the version", facts.VERSION, VERSION),
            ("tests/expected: a file of each", sorted(
                n for n in os.listdir(os.path.join(SOURCE, "tests", "expected"))
                if n in ASTERISK_FILES), sorted(ASTERISK_FILES)),
            ("the role's vars: the virtual heading",
             yaml_value(ROLE_VARS, "_kt_dahua_set_virtual_heading"), virtual.rstrip("\n")),
            ("the role's vars: the real heading",
             yaml_value(ROLE_VARS, "_kt_dahua_set_real_heading"), real.rstrip("\n")),
            ("debian/tests/smoke: the files, in order",
             tuple(smoke_files.group(1).split()) if smoke_files else None, ASTERISK_FILES),
            ("debian/tests/smoke: the banner",
             smoke_banner.group(1) if smoke_banner else None, TEXTS["kBanner"]),
            ("kttest.facts: the package's version", facts.PACKAGE_VERSION,
             changelog_field("Version")),
            ("debian/changelog: the source", changelog_field("Source"), "kt-dahua-set"),
        ]
        for page in MANPAGES:
            text = source("doc", page)
            th = re.search(r'^\.TH KT-DAHUA-SET\S* 8 \S+ "kt-dahua-set ([^"]+)"', text, re.M)
            cases.append(("%s: the .TH line" % page, th.group(1) if th else None, VERSION))
            cases.append(("%s: every Version: it shows" % page,
                          set(re.findall(r"Version:([0-9.]+)", text)) - {VERSION}, set()))
        for home, found, wanted in cases:
            with self.subTest(home):
                self.assertEqual(found, wanted)

    def test_the_cxx_side_spells_each_asterisk_file_once(self):
        # Elsewhere a name is files.h's constant (the tests spell them out
        # on purpose, to compare with).
        literal = re.compile(r'"((?:[^"\\]|\\.)*)"')
        for folder, _, names in os.walk(os.path.join(SOURCE, "src")):
            for name in names:
                path = os.path.relpath(os.path.join(folder, name), SOURCE)
                if name.endswith("_test.cpp") or path == os.path.join("src", "asterisk", "files.h"):
                    continue
                for number, line in enumerate(source(path).splitlines(), 1):
                    if line.lstrip().startswith("//"):
                        continue
                    for text in literal.findall(line):
                        for file in ASTERISK_FILES:
                            with self.subTest(path, line=number):
                                self.assertNotIn(file, text)

    def test_each_release_sorts_above_the_one_before_it(self):
        # VERSION, or VERSION.N for release N: the tool's version stays the
        # banner's, and apt sees every release as an upgrade of the last,
        # a host build (+HOST) of either included.
        releases = facts.changelog_versions()
        self.assertEqual(releases[0], changelog_field("Version"))
        for release in releases:
            with self.subTest(release):
                self.assertRegex(release, r"^%s(\.[1-9][0-9]*)?$" % re.escape(VERSION))
        host = "+sip+eu.example"
        cases = [(newer + n, older + o) for newer, older in zip(releases, releases[1:])
                 for n in ("", host) for o in ("", host)]
        cases += [(release + host, release) for release in releases]
        for newer, older in cases:
            with self.subTest("%s above %s" % (newer, older)):
                self.assertEqual(subprocess.run(
                    ["dpkg", "--compare-versions", newer, "gt", older], timeout=60).returncode,
                    0)

    def test_a_native_package_has_no_version_of_its_own(self):
        self.assertEqual(source("debian", "source", "format"), "3.0 (native)\n")


INCLUDE = re.compile(r'(?m)^[ \t]*#[ \t]*include[ \t]+"([^"]+)"')


def includes_of(path):
    """The files `path` includes with quotes, found as the compiler finds
    them: beside it, then in a room (src/, which the views show), then in
    tests/ (support/, say). A generated header is its template's (.in)."""
    found = []
    for name in INCLUDE.findall(source(path)):
        for candidate in (os.path.join(os.path.dirname(path), name), os.path.join("src", name),
                          os.path.join("src", name + ".in"), os.path.join("tests", name)):
            if os.path.isfile(os.path.join(SOURCE, candidate)):
                found.append(os.path.normpath(candidate))
                break
        else:
            raise AssertionError("%s includes %s, which is nowhere" % (path, name))
    return found


def room_of(path):
    parts = path.split(os.sep)
    return parts[1] if parts[0] == "src" and len(parts) > 2 else None


def rooms_read(files):
    """The rooms whose headers compiling `files` reads: each that one of
    them includes, and each that those headers include, on through headers."""
    seen, todo = set(), list(files)
    while todo:
        for header in includes_of(todo.pop()):
            if header not in seen:
                seen.add(header)
                todo.append(header)
    return {room_of(header) for header in seen} - {None}


def room_files(room):
    """Every file of a room: its library, its headers, its program, its tests."""
    folder = os.path.join("src", room)
    return [os.path.join(folder, n) for n in sorted(os.listdir(os.path.join(SOURCE, folder)))]


def cmake_files():
    return ["CMakeLists.txt"] + sorted(
        os.path.relpath(os.path.join(folder, n), SOURCE)
        for top in ("cmake", "tests") for folder, _, names in os.walk(os.path.join(SOURCE, top))
        for n in names if n == "CMakeLists.txt" or n.endswith(".cmake"))


def cmake_calls(path, function):
    """[(first argument, the other words)] of each call of `function`."""
    return [(first, rest.split()) for first, rest in re.findall(
        r"(?m)^\s*%s\((\S+)\s*(.*?)\)" % function, source(path), re.S)]


def rooms_in_cmake():
    """{room: set of rooms it names}, from the kt_room calls."""
    rooms = {}
    for name, words in cmake_calls("CMakeLists.txt", "kt_room"):
        text = " ".join(words)
        uses = re.search(r"\bUSES\b(.*?)(?:\bLIBS\b|$)", text, re.S)
        rooms[name] = set(uses.group(1).split()) if uses else set()
    return rooms


def views_outside_rooms():
    """{target: (rooms it names, the files it compiles)} for the targets
    outside src/ that see rooms: kt_sees(TARGET room...) beside the target's
    add_library or add_executable, and the fuzzers, kt_fuzzer(NAME room...)."""
    views = {}
    for path in cmake_files():
        for target, rooms in cmake_calls(path, "kt_sees"):
            if "$" in target:
                continue  # inside a function, for its callers' targets
            made = re.search(r"add_(?:library|executable)\(%s\b([^)]*)\)" % re.escape(target),
                             source(path))
            files = [os.path.normpath(os.path.join(os.path.dirname(path), word))
                     for word in made.group(1).split() if word.endswith(".cpp")] if made else []
            views[target] = (set(rooms), files)
    for name, rooms in cmake_calls("cmake/Fuzz.cmake", "kt_fuzzer"):
        views["fuzz_" + name] = (set(rooms), [os.path.join("tests", "fuzz", "fuzz_%s.cpp" % name)])
    return views


def rooms_in_guide():
    """The same as rooms_in_cmake, from the table of doc/DEVELOPING.md."""
    rooms = {}
    for names, uses in re.findall(r"(?m)^\| (`[^|]*`[^|]*) \| ([^|]*) \|$",
                                  source("doc", "DEVELOPING.md")):
        used = set() if "nothing of ours" in uses else set(re.findall(r"`(\w+)`", uses))
        for name in re.findall(r"`(\w+)`", names):
            rooms[name] = used
    return rooms


def list_faults(named, read):
    return ["names %s, which none of its files reads" % r for r in sorted(named - read)] + [
        "reads %s without naming it" % r for r in sorted(read - named)]


class RoomsTable(unittest.TestCase):
    def test_each_room_names_the_rooms_it_reads(self):
        built = rooms_in_cmake()
        self.assertEqual(set(built), set(os.listdir(os.path.join(SOURCE, "src"))),
                         "a kt_room call for each folder of src/")
        for room, named in built.items():
            with self.subTest(room):
                self.assertEqual(list_faults(named, rooms_read(room_files(room)) - {room}), [])

    def test_each_target_outside_the_rooms_names_the_rooms_it_reads(self):
        views = views_outside_rooms()
        self.assertIn("kt_test_support", views)
        self.assertIn("fuzz_settings", views)
        for target, (named, files) in views.items():
            with self.subTest(target):
                self.assertTrue(files, "the files it compiles are found")
                self.assertEqual(list_faults(named, rooms_read(files)), [])

    def test_the_developers_table_says_which_room_uses_which_as_the_build_does(self):
        built = rooms_in_cmake()
        self.assertIn("guard", built)
        self.assertEqual(rooms_in_guide(), built)


if __name__ == "__main__":
    unittest.main()
