"""The answers the end-to-end tests give and the texts they expect, typed
from the dialogue's and the file's texts; the native and the Windows tests
share them. The cases folder holds whole runs: each case's answers.txt, the
dialogue it shows (stdout.txt) and the clients.txt it writes.
"""

import pathlib
import typing

CASES = pathlib.Path(__file__).resolve().parent / "cases"

INPUT_ENDED = b"dornavel: input ended before every answer was given; clients.txt was not written\n"


def cannot_read(reason):
    return b"dornavel: cannot read the answers: " + reason + b"; clients.txt was not written\n"


OLD_FILE = b'"clients.txt"\n{\n\t"version"\t"1"\n}\n// an older list that must survive\n'


def case_file(case, name):
    return (CASES / case / name).read_bytes()


def read_in_page(number):
    """The line of a run that read answers which are not UTF-8 in a code page
    it guessed."""
    return b"dornavel: the answers are not UTF-8; they were read in code page %d\n" % number


def not_a_count(shown):
    return (b'dornavel: the number of admins is not a number: "' + shown
            + b'"; clients.txt was not written\n')


def bob_answers(name, line_break=b" "):
    """The count_1_bob answers with the admin named name, line_break between
    the answers."""
    return line_break.join([b"1", name, b"2", b"10.0.0.5", b"3", b"2"]) + b"\r\n"


def utf16(text, byte_order, mark=True):
    """text with its byte-order mark first, unless mark is False; unpaired
    surrogates as given."""
    return (("\ufeff" if mark else "") + text).encode("utf-16-" + byte_order, "surrogatepass")


FORM_REFUSED = (b"dornavel: the answers begin with NULs that fit neither UTF-16 nor text;"
                b" clients.txt was not written\n")


BOB_TEXT = "1 {} 2 10.0.0.5 3 2\r\n"
UTF8_MARK = b"\xef\xbb\xbf"

# An answers file as an editor or a shell saved it, and what a run of it
# gives: its status, the case whose dialogue it shows, the admin's name in
# clients.txt on Linux and on Windows (None: no file) and the line on
# standard error. With a count of 1 given, no row may end with status 0 and
# no file.
class AnswersFile(typing.NamedTuple):
    what: str
    answers: bytes
    status: int = 0
    dialogue: str = "count_1_bob"
    name: typing.Optional[bytes] = None
    windows_name: typing.Optional[bytes] = None
    err: bytes = b""
    # Where the Windows run says more on standard error than the Linux one.
    windows_err: typing.Optional[bytes] = None


JORG = b"J\xc3\xb6rg\xe2\x82\xac"  # Jörg€ in UTF-8
ANSWERS_FILES = [
    AnswersFile("LF", b"1 Bob 2 10.0.0.5 3 2\n", name=b"Bob", windows_name=b"Bob"),
    AnswersFile("CR LF", bob_answers(b"Bob", b"\r\n"), name=b"Bob", windows_name=b"Bob"),
    AnswersFile("UTF-8 with a mark, LF", UTF8_MARK + b"1 " + JORG + b" 2 10.0.0.5 3 2\n",
                name=JORG, windows_name=JORG),
    AnswersFile("UTF-8 with a mark, CR LF", UTF8_MARK + bob_answers(JORG, b"\r\n"),
                name=JORG, windows_name=JORG),
    AnswersFile("UTF-16LE with a mark", utf16(BOB_TEXT.format("J\u00f6rg\u20ac"), "le"),
                name=JORG, windows_name=JORG),
    AnswersFile("UTF-16BE with a mark", utf16(BOB_TEXT.format("J\u00f6rg\u20ac"), "be"),
                name=JORG, windows_name=JORG),
    AnswersFile("UTF-16LE, a character beyond 16 bits",
                utf16(BOB_TEXT.format("Zo\U0001f600"), "le"),
                name=b"Zo\xf0\x9f\x98\x80", windows_name=b"Zo\xf0\x9f\x98\x80"),
    AnswersFile("plain UTF-8", bob_answers(JORG), name=JORG, windows_name=JORG),
    AnswersFile("UTF-8 of Hangul, Devanagari and an emoji",
                bob_answers("\ud55c\u0926\u0947\U0001f600".encode()),
                name="\ud55c\u0926\u0947\U0001f600".encode(),
                windows_name="\ud55c\u0926\u0947\U0001f600".encode()),
    # Windows reads an answer that is not UTF-8 in the ANSI code page (1252
    # here), bytes in it that would be UTF-8 too, and says it guessed; Linux
    # keeps the bytes.
    AnswersFile("ANSI", bob_answers(b"Andr\xe9s"), name=b"Andr\xe9s",
                windows_name=b"Andr\xc3\xa9s", windows_err=read_in_page(1252)),
    AnswersFile("bytes that are UTF-8 in an ANSI file", bob_answers(b"J\xc3\xb6rg\xe9"),
                name=b"J\xc3\xb6rg\xe9", windows_name=b"J\xc3\x83\xc2\xb6rg\xc3\xa9",
                windows_err=read_in_page(1252)),
    AnswersFile("ANSI, then bytes that are UTF-8 too", bob_answers(b"\xe9\xc3\xb6"),
                name=b"\xe9\xc3\xb6", windows_name=b"\xc3\xa9\xc3\x83\xc2\xb6",
                windows_err=read_in_page(1252)),
    AnswersFile("NUL before a name", bob_answers(b"\0Bob"), name=b"Bob", windows_name=b"Bob"),
    AnswersFile("NUL alone", bob_answers(b"\0 Bob"), name=b"Bob", windows_name=b"Bob"),
    AnswersFile("UTF-16, NUL alone", utf16(BOB_TEXT.format("\0 Bob"), "le"),
                name=b"Bob", windows_name=b"Bob"),
    AnswersFile("a lone surrogate", utf16(BOB_TEXT.format("Bo\ud83db"), "le"),
                name=b"Bo\xef\xbf\xbdb", windows_name=b"Bo\xef\xbf\xbdb"),
    AnswersFile("an odd byte after the last answer", utf16(BOB_TEXT.format("Bob"), "le") + b"\n",
                name=b"Bob", windows_name=b"Bob"),
    AnswersFile("an odd byte for the last answer", utf16("1 Bob 2 10.0.0.5 3 ", "be") + b"2",
                status=1, err=INPUT_ENDED),
    # UTF-16 without a mark is told by the NUL beside each byte of the count.
    AnswersFile("UTF-16LE without a mark", utf16(BOB_TEXT.format("B\u00f8b\u20ac"), "le", False),
                name=b"B\xc3\xb8b\xe2\x82\xac", windows_name=b"B\xc3\xb8b\xe2\x82\xac"),
    AnswersFile("UTF-16BE without a mark", utf16(BOB_TEXT.format("B\u00f8b\u20ac"), "be", False),
                name=b"B\xc3\xb8b\xe2\x82\xac", windows_name=b"B\xc3\xb8b\xe2\x82\xac"),
    AnswersFile("NULs out of step with UTF-16", b"1\0\0 " + bob_answers(b"Bob"), status=1,
                dialogue="no_interview", err=FORM_REFUSED),
    AnswersFile("a UTF-8 mark and nothing else", UTF8_MARK, status=1, dialogue="no_interview",
                err=INPUT_ENDED),
    AnswersFile("a UTF-16 mark and nothing else", b"\xff\xfe", status=1, dialogue="no_interview",
                err=INPUT_ENDED),
    AnswersFile("a count that is no number", b"abc\n" + bob_answers(b"Bob"), status=1,
                dialogue="no_interview", err=not_a_count(b"abc")),
    AnswersFile("a second mark in the count", UTF8_MARK * 2 + bob_answers(b"Bob"), status=1,
                dialogue="no_interview", err=not_a_count(b"\\xef\\xbb\\xbf1")),
    # Printable UTF-8 is quoted as typed; control characters and bytes that
    # are not UTF-8 as \xHH.
    AnswersFile("a count in letters of UTF-8", b"\xc3\xa9l\xc3\xa8ve\n" + bob_answers(b"Bob"),
                status=1, dialogue="no_interview", err=not_a_count(b"\xc3\xa9l\xc3\xa8ve")),
    AnswersFile("a count with a control character", b"x\x01\xc3\xa9\n" + bob_answers(b"Bob"),
                status=1, dialogue="no_interview", err=not_a_count(b"x\\x01\xc3\xa9")),
    # A count in a legacy code page: on Windows read in it and quoted as
    # UTF-8, in the one line of a failed run, which says no more.
    AnswersFile("a count in the ANSI code page", b"\xe9l\xe8ve\n" + bob_answers(b"Bob"),
                status=1, dialogue="no_interview", err=not_a_count(b"\\xe9l\\xe8ve"),
                windows_err=not_a_count("\u00e9l\u00e8ve".encode())),
    # Every character of a class that shows nothing, as \xHH: a format
    # (U+061C), a no-break space, a tag (U+E0041), private use.
    AnswersFile("a count with characters that show nothing",
                b"x\xd8\x9c\xc2\xa0\xf3\xa0\x81\x81\xee\x80\x80y\n" + bob_answers(b"Bob"),
                status=1, dialogue="no_interview",
                err=not_a_count(b"x\\xd8\\x9c\\xc2\\xa0\\xf3\\xa0\\x81\\x81\\xee\\x80\\x80y")),
    # The longest quote: a word cut to a field's 31 bytes, each shown as \xHH.
    AnswersFile("a count of control characters past a field's length",
                b"\x01" * 40 + b"\n" + bob_answers(b"Bob"), status=1, dialogue="no_interview",
                err=not_a_count(b"\\x01" * 31)),
]


def clients_named(name):
    """The count_1_bob case's clients.txt with the admin named name."""
    return case_file("count_1_bob", "clients.txt").replace(b'"Bob"', b'"' + name + b'"')


# What one read of the answers asks for.
READ_SIZE = 4096

# The forms of answers a next reader reads on in: the form, the admin's name
# in it, and as clients.txt stores it on Linux and on Windows (in the ANSI
# code page 1252 there).
READ_ON_FORMS = [
    ("utf-16-le", "J\u00f6rg\u20ac", JORG, JORG),
    ("utf-16-be", "J\u00f6rg\u20ac", JORG, JORG),
    ("utf-8", "J\u00f6rg\u20ac", JORG, JORG),
    ("cp1252", "Andr\u00e9s", b"Andr\xe9s", b"Andr\xc3\xa9s"),
]


def read_on_case(form, name, rest_text, boundary, step, split):
    """Answers in form whose last answer is followed by a line break and
    rest_text, padded with blanks so that the character after the last
    answer ends step units after boundary; with split, the name before that
    is an emoji whose surrogate pair the first read's end splits. Gives the
    answers' bytes (UTF-16 with its mark) and what the next reader must find."""
    unit = 2 if form.startswith("utf-16") else 1
    mark = "\ufeff" if unit == 2 else ""
    head = mark + "1 "
    if split:
        # The emoji's first half ends the first read.
        head += " " * ((READ_SIZE - 2 - len((head + "Zo").encode(form))) // 2)
        name = "Zo\U0001f600"
        assert len((head + "Zo").encode(form)) == READ_SIZE - 2
    middle = head + name + " 2 10.0.0.5 3 "
    tail = "2\r\n" + rest_text
    # The character after the last answer ends at len(middle + pad + "2\r").
    pad = (boundary + step * unit - len((middle + "2\r").encode(form))) // unit
    answers = (middle + " " * pad + tail).encode(form)
    after_answer = len((middle + " " * pad + "2").encode(form))
    assert after_answer + unit == boundary + step * unit
    if unit == 1:
        return answers, answers[after_answer:]
    # The reads of UTF-16, each READ_SIZE less what the one before left.
    read = 0
    while read < after_answer + unit:
        read += READ_SIZE - utf16_start_left(answers[:read], form)
    return answers, answers[read:]


def utf16_start_left(read, form):
    """How many bytes at the end of read begin a character not yet whole: an
    odd byte, or a surrogate pair's first half."""
    odd = len(read) % 2
    whole = read[:len(read) - odd]
    byte_order = "little" if form.endswith("le") else "big"
    if len(whole) >= 2 and 0xD800 <= int.from_bytes(whole[-2:], byte_order) <= 0xDBFF:
        return odd + 2
    return odd
