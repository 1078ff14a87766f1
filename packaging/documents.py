"""Makes the operators' documents of the packages from the one text that says
what the program does, docs/GUIDE.md: the Linux manual page (dornavel.1) and
the Windows README.txt. Each takes the parts of the text that are its
platform's, so that the three cannot say different things.

Usage: documents.py man|readme [GUIDE [VERSION]]   (to standard output)

The text is Markdown of a few forms only, each a block of its own:
  "## " and "### " headings; paragraphs; "- " and "1. " lists (an item goes
  on in lines indented by two or three blanks); code blocks indented by four
  blanks; tables ("| a | b |", a separator row after the header). Within a
  block: `code`, **bold**, *emphasis* and [text](address).
What is one platform's:
  - a section whose heading begins with "On Linux" or "On Windows";
  - in a paragraph, an item or a table cell, the part after "**Linux:**" or
    "**Windows:**", up to the next such mark or the end; the part before
    the first mark is both platforms';
  - a table column headed "Linux" or "Windows".
A table row whose first cell is left empty for a platform is not that
platform's. A code span that begins with "dornavel: " is a line that the
program writes; README.txt puts it on a line of its own, and the manual page
lists every one of the "What is said" column of the Linux rows under
DIAGNOSTICS, <placeholder> words in italics.

The same text gives the same bytes: nothing here reads the time, the
environment or the locale.
"""

import re
import sys
import textwrap

PLATFORMS = ("Linux", "Windows")
MARK = re.compile(r"\*\*(Linux|Windows):\*\*")
INLINE = re.compile(r"`([^`]+)`|\*\*(.+?)\*\*|\*([^*\s][^*]*?)\*|\[([^\]]+)\]\([^)]+\)")
PROGRAM_LINE = "dornavel: "
ESCAPED = re.compile(r"\\([\\`*_\[\]()#+\-.!|])")
PLACEHOLDER = re.compile(r"<([a-z][a-z0-9 ]*)>")
# Sections of their own in the manual page, in this order; every other
# section is a part of its DESCRIPTION.
MANUAL_SECTIONS = ["Exit status", "Files"]
SAID_COLUMN = "What is said"
WIDTH = 76
SUMMARY = "write the admin list clients.txt of a game server's admin add-on"


# ---- Reading the text ----

def parse(text):
    """The blocks of text: (kind, ...) tuples."""
    lines = text.split("\n")
    blocks = []
    i = 0

    def starts_block(line):
        return (line.startswith(("#", "    ", "|", "- ")) or re.match(r"\d+\. ", line)
                or not line.strip())

    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        heading = re.match(r"(#{1,3}) (.*)$", line)
        if heading:
            blocks.append(("heading", len(heading.group(1)), heading.group(2).strip()))
            i += 1
        elif line.startswith("    "):
            code = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                code.append(lines[i][4:])
                i += 1
            while code and not code[-1].strip():
                code.pop()
            blocks.append(("code", code))
        elif line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append([cell.strip() for cell in lines[i].strip().strip("|").split("|")])
                i += 1
            if len(rows) < 2 or not all(set(cell) <= set("-: ") for cell in rows[1]):
                raise ValueError(f"a table without its separator row: {rows[0]}")
            if any(len(row) != len(rows[0]) for row in rows):
                raise ValueError(f"a table row with another number of cells: {rows[0]}")
            blocks.append(("table", rows[0], rows[2:]))
        elif line.startswith("- ") or re.match(r"\d+\. ", line):
            ordered = not line.startswith("- ")
            items = []
            while i < len(lines):
                item = re.match(r"(- |\d+\. )(.*)$", lines[i])
                if item and (item.group(1) == "- ") != ordered:
                    items.append(item.group(2).strip())
                elif lines[i].startswith(("  ", "   ")) and lines[i].strip() and items:
                    items[-1] += " " + lines[i].strip()
                else:
                    break
                i += 1
            blocks.append(("list", ordered, items))
        else:
            words = []
            while i < len(lines) and not (words and starts_block(lines[i])):
                words.append(lines[i].strip())
                i += 1
            blocks.append(("paragraph", " ".join(words)))
    return blocks


def for_platform(text, platform):
    """The part of text that is platform's: what comes before the first mark,
    then what comes after platform's own mark."""
    parts = MARK.split(text)
    chosen = [part.strip() for name, part in zip(parts[1::2], parts[2::2]) if name == platform]
    return " ".join(part for part in [parts[0].strip(), *chosen] if part)


def select(blocks, platform):
    """The blocks as platform has them: the other platform's sections,
    marked parts, columns and rows left out."""
    other = [name for name in PLATFORMS if name != platform][0]
    kept = []
    skipping = None  # the level of the other platform's section being left out
    for block in blocks:
        if block[0] == "heading":
            level, title = block[1], block[2]
            if skipping is not None and level <= skipping:
                skipping = None
            if skipping is None and title.startswith(f"On {other}"):
                skipping = level
        if skipping is not None:
            continue
        if block[0] == "heading":
            kept.append(block)
        elif block[0] == "paragraph":
            text = for_platform(block[1], platform)
            if text:
                kept.append(("paragraph", text))
        elif block[0] == "list":
            items = [for_platform(item, platform) for item in block[2]]
            items = [item for item in items if item]
            if items:
                kept.append(("list", block[1], items))
        elif block[0] == "table":
            header, rows = block[1], block[2]
            columns = [at for at, name in enumerate(header) if name != other]
            rows = [[for_platform(row[at], platform) for at in columns] for row in rows]
            rows = [row for row in rows if row[0]]
            if rows:
                kept.append(("table", [header[at] for at in columns], rows))
        else:
            kept.append(block)
    return kept


def spans(text):
    """text as (kind, words): "text", "code", "bold", "em"."""
    out = []
    at = 0
    for found in INLINE.finditer(text):
        if found.start() > at:
            out.append(("text", text[at:found.start()]))
        code, bold, em, link = found.groups()
        if code is not None:
            out.append(("code", code))
        elif bold is not None:
            out.append(("bold", bold))
        elif em is not None:
            out.append(("em", em))
        else:
            out.append(("text", link))
        at = found.end()
    if at < len(text):
        out.append(("text", text[at:]))
    # Markdown's backslash escapes, outside code.
    return [(kind, words if kind == "code" else ESCAPED.sub(r"\1", words)) for kind, words in out]


def program_lines(text):
    """The lines the program writes that text quotes."""
    return [words for kind, words in spans(text)
            if kind == "code" and words.startswith(PROGRAM_LINE)]


# ---- The manual page ----

def roff_escape(text):
    """text as troff reads it literally: backslashes, and every character
    beyond ASCII by its Unicode number."""
    text = text.replace("\\", "\\e")
    return "".join(c if ord(c) < 0x80 else f"\\[u{ord(c):04X}]" for c in text)


def roff_inline(text):
    out = []
    for kind, words in spans(text):
        if kind == "code":
            words = roff_escape(words).replace("-", "\\-")
            words = PLACEHOLDER.sub(lambda m: f"\\fI{m.group(1)}\\fB", words)
            out.append(f"\\fB{words}\\fR")
        elif kind == "bold":
            out.append(f"\\fB{roff_escape(words)}\\fR")
        elif kind == "em":
            out.append(f"\\fI{roff_escape(words)}\\fR")
        else:
            out.append(roff_escape(words))
    return "".join(out)


def roff_line(text):
    """A text line that cannot be taken for a request."""
    return "\\&" + text if text.startswith((".", "'")) else text


def roff_blocks(blocks, first_level):
    """Troff for blocks, "##" (first_level) headings as .SS."""
    out = []
    for block in blocks:
        kind = block[0]
        if kind == "heading":
            title = roff_escape(block[2])
            if block[1] == first_level:
                out.append(f'.SS "{title}"')
            else:
                out += [".PP", roff_line(f"\\fB{title}\\fR")]
        elif kind == "paragraph":
            out += [".PP", roff_line(roff_inline(block[1]))]
        elif kind == "list":
            for number, item in enumerate(block[2], 1):
                mark = f".IP {number}. 4" if block[1] else ".IP \\(bu 2"
                out += [mark, roff_line(roff_inline(item))]
        elif kind == "code":
            out += [".PP", ".RS 4", ".EX"]
            out += [roff_line(roff_escape(line).replace("-", "\\-")) for line in block[1]]
            out += [".EE", ".RE"]
        elif kind == "table":
            header, rows = block[1], block[2]
            for row in rows:
                out += [".TP", roff_line(roff_inline(row[0]))]
                body = []
                for name, cell in zip(header[1:], row[1:]):
                    if not cell:
                        continue
                    labelled = len(header) > 2 and name not in PLATFORMS
                    label = f"{roff_escape(name)}: " if labelled else ""
                    body.append(roff_line(label + roff_inline(cell)))
                out += "\n.br\n".join(body).split("\n") if body else []
    return out


def manual_page(guide, version="1"):
    blocks = select(parse(guide), "Linux")
    if blocks and blocks[0][0] == "heading" and blocks[0][1] == 1:
        blocks = blocks[1:]
    description, sections, current = [], {}, None
    for block in blocks:
        if block[0] == "heading" and block[1] == 2:
            current = block[2] if block[2] in MANUAL_SECTIONS else None
            if current is not None:
                sections[current] = []
                continue
        (description if current is None else sections[current]).append(block)
    said = []
    for block in blocks:
        if block[0] == "table" and SAID_COLUMN in block[1]:
            column = block[1].index(SAID_COLUMN)
            for row in block[2]:
                lines = program_lines(row[column])
                for at, line in enumerate(lines):
                    # An example of a line that the same cell gives with its
                    # placeholders is not listed again.
                    patterns = [".+".join(map(re.escape, PLACEHOLDER.split(known)[::2]))
                                for known in lines[:at] if PLACEHOLDER.search(known)]
                    if line not in said and not any(re.fullmatch(p, line) for p in patterns):
                        said.append(line)
    out = [f'.TH DORNAVEL 1 "" "Dornavel {version}" "User Commands"',
           ".SH NAME", f"dornavel \\- {roff_escape(SUMMARY)}",
           ".SH SYNOPSIS", ".B dornavel",
           ".SH DESCRIPTION"]
    out += roff_blocks(description, 2)
    for name in MANUAL_SECTIONS:
        if name in sections:
            out.append(f'.SH "{name.upper()}"')
            out += roff_blocks(sections[name], 3)
    if said:
        # One tag after another, with no text between: each a line of its own.
        out.append(".SH DIAGNOSTICS")
        for at, line in enumerate(said):
            words = roff_escape(line).replace("-", "\\-")
            out += [".TQ" if at else ".TP",
                    roff_line(PLACEHOLDER.sub(lambda m: f"\\fI{m.group(1)}\\fR", words))]
    out += [".SH COPYRIGHT", "Copyright \\(co The Dornavel authors.",
            "MIT License: see", ".IR /usr/share/doc/dornavel/copyright ."]
    # Requests after a paragraph request that needs none.
    text = "\n".join(out) + "\n"
    return re.sub(r"\.PP\n(\.(?:SS|SH|TP|IP|PP) )", r"\1", text)


# ---- README.txt ----

def text_pieces(text):
    """text as plain words and, apart, the program's lines that it quotes."""
    pieces, words = [], []
    for kind, part in spans(text):
        if kind == "code" and part.startswith(PROGRAM_LINE):
            pieces.append(("words", "".join(words)))
            pieces.append(("line", part))
            words = []
        elif kind == "code" and " " in part and '"' not in part:
            words.append(f'"{part}"')
        else:
            # What goes on after a line that stands apart needs no comma.
            words.append(part.lstrip(" ,;") if not words and pieces else part)
    pieces.append(("words", "".join(words)))
    return [(kind, part) for kind, part in pieces if part.strip()]


def wrapped(text, indent, first=None):
    """text filled to WIDTH, its quoted program lines each on a line of its
    own, four blanks further in."""
    out = []
    lead = " " * indent if first is None else first
    for kind, part in text_pieces(text):
        if kind == "line":
            out.append(" " * (indent + 4) + part)
        else:
            out += textwrap.wrap(part.strip(), WIDTH, initial_indent=lead,
                                 subsequent_indent=" " * indent, break_long_words=False,
                                 break_on_hyphens=False)
        lead = " " * indent
    return out


def readme_text(guide, version="1"):
    blocks = select(parse(guide), "Windows")
    if blocks and blocks[0][0] == "heading" and blocks[0][1] == 1:
        blocks = blocks[1:]
    title = f"Dornavel {version} for Windows"
    out = [title, "=" * len(title)]
    for block in blocks:
        kind = block[0]
        out.append("")
        if kind == "heading":
            if block[1] == 2:
                out += ["", block[2], "-" * len(block[2])]
            else:
                out.append(block[2])
                # The heading's text goes straight on.
                continue
        elif kind == "paragraph":
            out += wrapped(block[1], 0)
        elif kind == "list":
            for number, item in enumerate(block[2], 1):
                mark = f"{number}. " if block[1] else "- "
                out += wrapped(item, len(mark), first=mark)
        elif kind == "code":
            out += ["    " + line if line else "" for line in block[1]]
        elif kind == "table":
            header, rows = block[1], block[2]
            for at, row in enumerate(rows):
                if at:
                    out.append("")
                out += wrapped(row[0], 0)
                for name, cell in zip(header[1:], row[1:]):
                    if not cell:
                        continue
                    label = f"{name}: " if len(header) > 2 and name not in PLATFORMS else ""
                    out += wrapped(label + cell, 4)
    out += ["", "", "License", "-------", "",
            "MIT: see LICENSE.txt. Copyright (c) The Dornavel authors."]
    text = "\n".join(out) + "\n"
    # Plain ASCII reads the same in every editor and code page.
    beyond = sorted({c for c in text if ord(c) >= 0x80})
    if beyond:
        raise ValueError(f"README.txt would hold characters beyond ASCII: {beyond}")
    return text


def main():
    kind = sys.argv[1]
    path = sys.argv[2] if len(sys.argv) > 2 else "docs/GUIDE.md"
    version = sys.argv[3] if len(sys.argv) > 3 else "1"
    with open(path, encoding="utf-8") as f:
        guide = f.read()
    made = {"man": manual_page, "readme": readme_text}[kind](guide, version)
    sys.stdout.buffer.write(made.encode("utf-8"))


if __name__ == "__main__":
    main()
