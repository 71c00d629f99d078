#!/usr/bin/env python3
"""Writes the C++ source of built-in error tables from their data files.

Usage: generate_error_tables.py OUTPUT.cpp HEADER NAMESPACE FUNCTION=KIND:DATA_FILE ...
       generate_error_tables.py --names OUTPUT.h APPLICATION_DATA_FILE NAMES_FILE
       generate_error_tables.py --win32-names OUTPUT.h WIN32_DATA_FILE NAMES_FILE

Each FUNCTION becomes `std::span<const error_lib::error_text_entry> FUNCTION() noexcept` in
NAMESPACE, returning the entries of DATA_FILE in file order. KIND says how the file's lines are
read and checked:
  application  decimal codes, ascending, in 5000..5661 or 20000..20044
  rpc          decimal codes, ascending
  win32        decimal codes, ascending, no '%' in a text; " Code: N (0xHEX)" is appended
  com          0x-prefixed 32-bit codes in any order, texts end with '.'; " Code: 0xHHHHHHHH"
               is appended
Every kind: one "code<TAB>text" entry a line, '#' comments and blank lines skipped, printable
ASCII texts, no code twice. A fault stops the build with the file and line.

With --names, OUTPUT.h declares `enum class common::app_error` with one enumerator a line of
NAMES_FILE ("code<TAB>name", codes ascending): each name lower_case, used once, and each code one
that APPLICATION_DATA_FILE holds, so a name can never stand for a code without a text.

With --win32-names, OUTPUT.h declares one `inline constexpr std::uint32_t win32::<name>` a line
of NAMES_FILE, under the same rules for names, except that a code may lack a text in
WIN32_DATA_FILE (wait results that the system only tests; the category then shows the number).
"""

import keyword
import re
import sys

NAME = re.compile(r"[a-z][a-z0-9]*(_[a-z0-9]+)*")
# Words a C++ enumerator cannot be, beyond those Python shares.
CPP_RESERVED = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "case", "catch", "char", "class", "const",
    "constexpr", "default", "delete", "do", "double", "enum", "explicit", "export", "extern",
    "float", "for", "friend", "goto", "if", "inline", "int", "long", "namespace", "new", "not",
    "operator", "or", "private", "protected", "public", "register", "return", "short", "signed",
    "sizeof", "static", "struct", "switch", "template", "this", "throw", "try", "typedef",
    "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while", "xor",
}


class TableError(Exception):
    pass


def data_lines(path, second):
    """Yields (where, code text, second field) of each entry line, "code<TAB>second"."""
    with open(path, encoding="ascii") as data:
        for number, line in enumerate(data, start=1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            where = f"{path}:{number}"
            code_text, sep, value = line.partition("\t")
            if not sep or not value:
                raise TableError(f"{where}: expected code, tab, {second}")
            yield where, code_text, value


def read_entries(path, kind):
    entries = []
    seen = set()
    for where, code_text, text in data_lines(path, "text"):
        if any(not (0x20 <= ord(c) < 0x7F) for c in text):
            raise TableError(f"{where}: the text must be printable ASCII")
        try:
            code = int(code_text, 16) if kind == "com" else int(code_text, 10)
        except ValueError:
            raise TableError(f"{where}: bad code {code_text!r}") from None
        if kind == "com" and not code_text.startswith("0x"):
            raise TableError(f"{where}: com codes are written as 0x and hexadecimal digits")
        if not 0 <= code <= 0xFFFFFFFF:
            raise TableError(f"{where}: code {code_text} is not a 32-bit value")
        if code in seen:
            raise TableError(f"{where}: code {code_text} appears twice")
        if kind in ("application", "rpc", "win32") and entries and code <= entries[-1][0]:
            raise TableError(f"{where}: codes must ascend")
        if kind == "application" and not (5000 <= code <= 5661 or 20000 <= code <= 20044):
            raise TableError(f"{where}: application code {code} is outside its ranges")
        if kind == "win32":
            if "%" in text:
                raise TableError(f"{where}: win32 texts hold no insertion marks")
            text += f" Code: {code} (0x{code:X})"
        elif kind == "com":
            if not text.endswith("."):
                raise TableError(f"{where}: com texts end with a period")
            text += f" Code: 0x{code:08X}"
        seen.add(code)
        entries.append((code, text))
    if not entries:
        raise TableError(f"{path}: no entries")
    return entries


def read_names(path, codes, need_text=True):
    names = []
    seen_names = {}
    for where, code_text, name in data_lines(path, "name"):
        try:
            code = int(code_text, 10)
        except ValueError:
            raise TableError(f"{where}: bad code {code_text!r}") from None
        if need_text and code not in codes:
            raise TableError(f"{where}: code {code} has no entry in the application table")
        if not 0 <= code <= 0xFFFFFFFF:
            raise TableError(f"{where}: code {code_text} is not a 32-bit value")
        if names and code <= names[-1][0]:
            raise TableError(f"{where}: codes must ascend, one name a code")
        if not NAME.fullmatch(name) or name in CPP_RESERVED or keyword.iskeyword(name):
            raise TableError(f"{where}: {name!r} is not a lower_case name")
        if name in seen_names:
            raise TableError(f"{where}: {name!r} already names code {seen_names[name]}")
        seen_names[name] = code
        names.append((code, name))
    if not names:
        raise TableError(f"{path}: no names")
    return names


def write_if_changed(output, content):
    try:
        with open(output, encoding="ascii") as existing:
            if existing.read() == content:
                return
    except OSError:
        pass
    with open(output, "w", encoding="ascii") as out:
        out.write(content)


def write_names(output, table_path, names_path):
    texts = dict(read_entries(table_path, "application"))
    names = read_names(names_path, texts)
    parts = [
        "// Generated by src/error_lib/generate_error_tables.py from src/error_lib/data; do not edit.",
        "#pragma once",
        "",
        "namespace common {",
        "",
        "// The application error codes the code names, with their values in the error table.",
        "enum class app_error : int {",
    ]
    parts.extend(f"    {name} = {code},  // {texts[code].rstrip(chr(92))}" for code, name in names)
    parts.append("};")
    parts.append("")
    parts.append("}  // namespace common")
    write_if_changed(output, "\n".join(parts) + "\n")


def write_win32_names(output, table_path, names_path):
    texts = dict(read_entries(table_path, "win32"))
    names = read_names(names_path, texts, need_text=False)
    parts = [
        "// Generated by src/error_lib/generate_error_tables.py from src/error_lib/data; do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace win32 {",
        "",
        "// The Win32 error codes the code tests or sets, by name.",
    ]
    for code, name in names:
        text = texts.get(code)
        comment = text[: text.rindex(" Code: ")] if text else "no built-in text"
        parts.append(f"inline constexpr std::uint32_t {name} = {code};  // {comment}")
    parts.append("")
    parts.append("}  // namespace win32")
    write_if_changed(output, "\n".join(parts) + "\n")


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(argv):
    if len(argv) == 5 and argv[1] == "--names":
        write_names(*argv[2:5])
        return
    if len(argv) == 5 and argv[1] == "--win32-names":
        write_win32_names(*argv[2:5])
        return
    if len(argv) < 5:
        raise TableError(__doc__)
    output, header, namespace = argv[1:4]
    parts = [
        "// Generated by src/error_lib/generate_error_tables.py from src/error_lib/data; do not edit.",
        f'#include "{header}"',
        "",
        f"namespace {namespace} {{",
    ]
    for table_argument in argv[4:]:
        function, _, rest = table_argument.partition("=")
        kind, _, path = rest.partition(":")
        if kind not in ("application", "rpc", "win32", "com") or not function or not path:
            raise TableError(f"bad table argument {table_argument!r}")
        entries = read_entries(path, kind)
        parts.append("namespace {")
        parts.append(f"constexpr ::error_lib::error_text_entry {function}_entries[] = {{")
        parts.extend(f"    {{0x{code:08X}u, {c_string(text)}}}," for code, text in entries)
        parts.append("};")
        parts.append("}  // namespace")
        parts.append(f"std::span<const ::error_lib::error_text_entry> {function}() noexcept {{")
        parts.append(f"    return {function}_entries;")
        parts.append("}")
        parts.append("")
    parts.append(f"}}  // namespace {namespace}")
    write_if_changed(output, "\n".join(parts) + "\n")


if __name__ == "__main__":
    try:
        main(sys.argv)
    except TableError as error:
        print(f"generate_error_tables: {error}", file=sys.stderr)
        sys.exit(1)
