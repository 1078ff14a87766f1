#include "interview/input_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "interview/code_page_choice.h"
#include "interview/dialogue.h"
#include "interview/utf8.h"

namespace {

// Stand-ins for the code pages of a Windows, as tables of the few characters
// the rows use. Each gives -1 for a byte it has no character for.

// 1251, the ANSI code page of a Cyrillic Windows.
long cyrillic_ansi(unsigned char b) {
  if (b >= 0xC0) return 0x410 + (b - 0xC0);
  if (b == 0xB3) return 0x456;  // і
  if (b == 0xB8) return 0x451;  // ё
  if (b == 0xBB) return 0xBB;   // »
  if (b == 0x8F) return 0x40F;  // Џ, which 866 has not
  return -1;
}

// 866, its OEM code page.
long cyrillic_oem(unsigned char b) {
  if (b >= 0x80 && b <= 0xAF) return 0x410 + (b - 0x80);
  if (b >= 0xE0 && b <= 0xEF) return 0x440 + (b - 0xE0);
  if (b == 0xF1) return 0x451;                    // ё
  if (b >= 0xB0 && b <= 0xDF) return 0x2500 + b;  // box drawing
  return -1;
}

// 1252, the ANSI code page of a Western Windows.
long western_ansi(unsigned char b) {
  if (b >= 0xA0) return b;
  if (b == 0x82) return 0x201A;  // ‚
  if (b == 0x84) return 0x201E;  // „
  if (b == 0x89) return 0x2030;  // ‰
  if (b == 0x8A) return 0x160;   // Š
  if (b == 0x92) return 0x2019;  // ’
  if (b == 0x94) return 0x201D;  // ”
  if (b == 0x96) return 0x2013;  // –
  if (b == 0x99) return 0x2122;  // ™
  return -1;
}

// 850, its OEM code page.
long western_oem(unsigned char b) {
  switch (b) {
    case 0x82: return 0xE9;                       // é
    case 0x84: return 0xE4;                       // ä
    case 0x89: return 0xEB;                       // ë
    case 0x8A: return 0xE8;                       // è
    case 0x92: return 0xC6;                       // Æ
    case 0x94: return 0xF6;                       // ö
    case 0x96: return 0xFB;                       // û
    case 0x99: return 0xD6;                       // Ö
    case 0xEB: return 0x3B4;                      // δ, as 437 has it
    case 0xE9: return 0xDA;                       // Ú
    case 0xE1: return 0xDF;                       // ß
    case 0xA0: return 0xE1;                       // á
    case 0xA1: return 0xED;                       // í
    default: return b >= 0x80 ? 0x2500 + b : -1;  // box drawing
  }
}

// 932, double-byte: 0x81 to 0x9F open a character of two bytes, which here
// is a letter of its own for each pair; 0xA1 to 0xDF are the half-width
// katakana.
long japanese(const unsigned char* bytes, int length) {
  if (length == 2) return 0x4E00 + (bytes[0] - 0x81) * 0x100 + bytes[1];
  if (bytes[0] >= 0xA1 && bytes[0] <= 0xDF) return 0xFF61 + (bytes[0] - 0xA1);
  return -1;
}

bool no_lead_byte(unsigned, unsigned char) { return false; }
bool japanese_lead_byte(unsigned, unsigned char lead) { return lead >= 0x81 && lead <= 0x9F; }

// 1250 and 852, a Central European Windows' two: ASCII and the few bytes
// the rows use.
long central_ansi(unsigned char b) {
  if (b == 0xA1) return 0x2C7;  // ˇ, a spacing accent
  if (b == 0xFD) return 0xFD;   // ý
  return -1;
}
long central_oem(unsigned char b) {
  if (b == 0xA1) return 0xED;   // í
  if (b == 0xFD) return 0x159;  // ř
  return -1;
}

// 1254 and 857, a Turkish Windows' two: 1254 has š, as 1252 does, which
// 857 has not.
long turkish_ansi(unsigned char b) {
  if (b == 0x9A) return 0x161;  // š
  if (b == 0xDC) return 0xDC;   // Ü
  return -1;
}
long turkish_oem(unsigned char b) { return b == 0x9A ? 0xDC : -1; }  // Ü

// 1258, Vietnamese: a letter and a tone mark, here the tilde alone.
long vietnamese(unsigned char b) { return b == 0xDE ? 0x303 : -1; }

// 1253, Greek: the dialytika and tonos as one combining character, and (as
// no real page has it) a musical symbol beyond U+FFFF.
long greek(unsigned char b) {
  if (b == 0xA1) return 0x344;
  if (b == 0xA2) return 0x1D160;  // 𝅘𝅥𝅮
  return -1;
}

// A page that gives a character beyond U+FFFF for a byte, as a system's
// conversion gives a surrogate pair, and half of one for another.
long beyond(unsigned char b) {
  if (b == 0xA2) return 0x2000B;  // 𠀋
  if (b == 0xA5) return 0xDC00;
  return -1;
}

long single_byte(unsigned number, const unsigned char* bytes, int) {
  switch (number) {
    case 1251: return cyrillic_ansi(bytes[0]);
    case 866: return cyrillic_oem(bytes[0]);
    case 1252: return western_ansi(bytes[0]);
    case 1250: return central_ansi(bytes[0]);
    case 852: return central_oem(bytes[0]);
    case 1254: return turkish_ansi(bytes[0]);
    case 857: return turkish_oem(bytes[0]);
    case 1258: return vietnamese(bytes[0]);
    case 1253: return greek(bytes[0]);
    case 54936: return beyond(bytes[0]);
    default: return western_oem(bytes[0]);
  }
}

// A stand-in for the system's composition, which knows one pair: e and a
// combining tilde make ẽ.
int compose_e_tilde(const char16_t* text, int length, char16_t* out, int room) {
  int put = 0;
  for (int at = 0; at < length && put < room; ++at) {
    if (text[at] == u'e' && at + 1 < length && text[at + 1] == 0x303) {
      out[put++] = 0x1EBD;
      ++at;
    } else {
      out[put++] = text[at];
    }
  }
  return put;
}

// A stand-in for a composition that gives more than it was given, as the
// system's does for the few characters it takes apart: U+0344 is U+0308
// and U+0301, and the musical symbol U+1D160 three beyond U+FFFF. As the
// system's, it gives nothing (0) where its room is too small, having
// written the room full.
int compose_apart(const char16_t* text, int length, char16_t* out, int room) {
  int put = 0;
  bool fits = true;
  const auto give = [&](std::u16string_view units) {
    for (const char16_t unit : units) {
      if (put < room) {
        out[put++] = unit;
      } else {
        fits = false;
      }
    }
  };
  for (int at = 0; at < length; ++at) {
    if (text[at] == 0x344) {
      give(u"\u0308\u0301");
    } else if (text[at] == 0xD834 && at + 1 < length && text[at + 1] == 0xDD60) {
      give(u"\U0001D158\U0001D165\U0001D16E");
      ++at;
    } else {
      give(std::u16string_view(text + at, 1));
    }
  }
  return fits ? put : 0;
}

long double_byte(unsigned, const unsigned char* bytes, int length) {
  return japanese(bytes, length);
}

const legacy_code_pages cyrillic = {
    {1251, no_lead_byte, single_byte}, {866, no_lead_byte, single_byte}, nullptr};
const legacy_code_pages western = {
    {1252, no_lead_byte, single_byte}, {850, no_lead_byte, single_byte}, nullptr};
const legacy_code_pages central = {
    {1250, no_lead_byte, single_byte}, {852, no_lead_byte, single_byte}, nullptr};
const legacy_code_pages turkish = {
    {1254, no_lead_byte, single_byte}, {857, no_lead_byte, single_byte}, nullptr};
const legacy_code_pages vietnam = {
    {1258, no_lead_byte, single_byte}, {1258, no_lead_byte, single_byte}, compose_e_tilde};
const legacy_code_pages greece = {
    {1253, no_lead_byte, single_byte}, {1253, no_lead_byte, single_byte}, compose_apart};
const legacy_code_pages far = {
    {54936, no_lead_byte, single_byte}, {54936, no_lead_byte, single_byte}, nullptr};
const legacy_code_pages japan = {
    {932, japanese_lead_byte, double_byte}, {932, japanese_lead_byte, double_byte}, nullptr};

// The words of input read as a run reads them, every one a word answer, and
// settled once all are read; pages stand for the platform's code pages.
// With count_first the first answer is read as the count is, and kept as the
// word it was where it is no number.
std::vector<std::string> read_answers(const std::string& input, const legacy_code_pages* pages,
                                      bool count_first = false, bool* guessed = nullptr) {
  console con = {std::tmpfile(), std::tmpfile(), nullptr, false, 0};
  std::fwrite(input.data(), 1, input.size(), con.in);
  std::rewind(con.in);
  con.text.legacy = pages;
  std::vector<text_field> fields(8);
  std::vector<text_field*> answers;
  text_field not_a_count;
  if (count_first) {
    read_number(con, &not_a_count);
    answers.push_back(&not_a_count);
  }
  for (text_field& field : fields) {
    read_word(con, field);
    if (con.input_ended) break;
    answers.push_back(&field);
  }
  const answers_reading reading =
      settle_answers(con, answers.data(), static_cast<int>(answers.size()));
  if (guessed != nullptr) *guessed = reading.guessed;
  std::vector<std::string> words;
  for (text_field* answer : answers) words.emplace_back(*answer);
  std::fclose(con.in);
  std::fclose(con.out);
  return words;
}

// UTF-16 as little-endian bytes of units given whole, and big-endian.
std::string le(std::u16string_view units) {
  std::string bytes;
  for (char16_t unit : units) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}
std::string be(std::u16string_view units) {
  std::string bytes;
  for (char16_t unit : units) {
    bytes += static_cast<char>(unit >> 8);
    bytes += static_cast<char>(unit & 0xFF);
  }
  return bytes;
}

// The words of input given in pieces, each piece one read of the source: a
// socket of packets hands each write over as a read of its own.
std::vector<std::string> read_words_in_pieces(const std::vector<std::string>& pieces) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return {"no socket"};
  for (const std::string& piece : pieces) {
    if (write(ends[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
      return {"short write"};
    }
  }
  close(ends[1]);
  console con = {fdopen(ends[0], "r"), std::tmpfile(), nullptr, false, 0};
  std::vector<std::string> words;
  for (int i = 0; i < 8; ++i) {
    text_field field;
    read_word(con, field);
    if (con.input_ended) break;
    words.emplace_back(field);
  }
  std::fclose(con.in);
  std::fclose(con.out);
  return words;
}

// The form is told by enough bytes, however few the first read gives: the
// same bytes read in one piece and with the first one to three alone.
TEST(InputText, FormIsSettledOnEnoughBytes) {
  const std::string utf16 = le(u"1 Bob");
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"\xef",
        "\xbb\xbf"
        "1 Bob"},
       {"1", "Bob"}},
      {{"\xef\xbb",
        "\xbf"
        "1 Bob"},
       {"1", "Bob"}},
      {{"\xff", "\xfe" + utf16}, {"1", "Bob"}},
      {{"1", utf16.substr(1)}, {"1", "Bob"}},
      {{utf16.substr(0, 2), utf16.substr(2)}, {"1", "Bob"}},
      {{utf16.substr(0, 3), utf16.substr(3)}, {"1", "Bob"}},
      {{be(u"1 Bob").substr(0, 1), be(u"1 Bob").substr(1)}, {"1", "Bob"}},
      // A NUL typed and Enter, then a line of answers: typed text.
      {{std::string("\0\n", 2), "1 Bob\n"}, {"1", "Bob"}},
      // Three bytes and the end, as four: a NUL out of step is refused.
      {{std::string("1\0\0", 3)}, {}},
      {{std::string("1\0", 2), std::string("\0", 1)}, {}},
      // Refused input is the end of the answers: what comes after is not read.
      {{std::string("1\0\0x", 4), "Bob Ann"}, {}},
  };
  for (const auto& [pieces, words] : cases) {
    std::string whole;
    for (const std::string& piece : pieces) whole += piece;
    SCOPED_TRACE(whole);
    EXPECT_EQ(words, read_words_in_pieces(pieces));
    EXPECT_EQ(words, read_words_in_pieces({whole}));
  }
}

// The reads that settle the form ask for one read's size in all, however
// few bytes the first gave: a packet of a socket is cut where its read
// ends, so that the words after that point are not read.
TEST(InputText, FirstReadsTakeOneReadsSizeInAll) {
  const std::string x(input_buffer_size - 1 - 5, 'x');
  const std::vector<std::string> words = {"1", "Bob", x.substr(0, text_field_size - 1), "Ann"};
  EXPECT_EQ(words, read_words_in_pieces({"1", " Bob " + x + " Zed Eve", " Ann"}));
}

struct settle_case {
  const char* what;
  const legacy_code_pages* pages;
  std::string input;
  std::vector<std::string> answers;
  bool count_first = false;
};

const std::string a29(29, 'a');
const std::string a30(30, 'a');

const settle_case settle_cases[] = {
    // Every answer UTF-8: UTF-8, whatever the code pages.
    {"UTF-8", &western, "J\xc3\xb6rg Zo\xc3\xab", {"J\xc3\xb6rg", "Zo\xc3\xab"}},
    {"UTF-8 of three and four bytes",
     &cyrillic,
     "\xe2\x82\xac \xf0\x9f\x98\x80",
     {"\xe2\x82\xac", "\xf0\x9f\x98\x80"}},
    // Not all UTF-8: every answer in the code page, those whose bytes are UTF-8 too.
    {"Віктор, Фёдор in 1251",
     &cyrillic,
     "\xc2\xb3\xea\xf2\xee\xf0 \xd4\xb8\xe4\xee\xf0",
     {"\xd0\x92\xd1\x96\xd0\xba\xd1\x82\xd0\xbe\xd1\x80",
      "\xd0\xa4\xd1\x91\xd0\xb4\xd0\xbe\xd1\x80"}},
    {"Фё then Пётр in 1251: the first answer alone is UTF-8",
     &cyrillic,
     "\xd4\xb8 \xcf\xb8\xf2\xf0",
     {"\xd0\xa4\xd1\x91", "\xd0\x9f\xd1\x91\xd1\x82\xd1\x80"}},
    {"Ñ¿Qué? in 1252: neither code page reads it as a name, so ANSI",
     &western,
     "\xd1\xbfQu\xe9?",
     {"\xc3\x91\xc2\xbfQu\xc3\xa9?"}},
    // ANSI or OEM: the one in which every answer reads as names, ANSI where both do.
    {"Jörg, Zoë in 850", &western, "J\x94rg Zo\x89", {"J\xc3\xb6rg", "Zo\xc3\xab"}},
    {"André in 1252, which 850 reads as AndrÚ", &western, "Andr\xe9", {"Andr\xc3\xa9"}},
    {"O’Brien in 1252, which 850 reads as OÆBrien",
     &western,
     "O\x92"
     "Brien",
     {"O\xe2\x80\x99"
      "Brien"}},
    {"one answer in 850 and one in 1252 read in neither: ANSI",
     &western,
     "J\x94rg J\xf6rg",
     {"J\xe2\x80\x9drg", "J\xc3\xb6rg"}},
    // The signs names carry are ANSI's, where OEM reads letters: ™ and – as
    // 850's Ö and û.
    {"Clan™Bob in 1252, which 850 reads as ClanÖBob",
     &western,
     "Clan\x99"
     "Bob",
     {"Clan\xe2\x84\xa2"
      "Bob"}},
    {"Jean–Luc in 1252, which 850 reads as JeanûLuc",
     &western,
     "Jean\x96Luc",
     {"Jean\xe2\x80\x93Luc"}},
    {"Zoë™ among others in 1252, which 437 reads as ZoδÖ",
     &western,
     "Ann Zo\xeb\x99 Ben",
     {"Ann", "Zo\xc3\xab\xe2\x84\xa2", "Ben"}},
    // OEM where ANSI's reading is odder: a capital after a small letter, a
    // spacing accent.
    {"Agnès in 850, which 1252 reads as AgnŠs", &western, "Agn\x8as", {"Agn\xc3\xa8s"}},
    {"Jiří in 852, which 1250 reads as Jiýˇ", &central, "Ji\xfd\xa1", {"Ji\xc5\x99\xc3\xad"}},
    // OEM where ANSI reads three vowels in a row, one of them marked, from a
    // marked consonant between two vowels; ANSI where the run is not there.
    {"Straße in 850, which 1252 reads as Straáe",
     &western,
     "Stra\xe1"
     "e",
     {"Stra\xc3\x9f"
      "e"}},
    {"Kateřina in 852, which 1250 reads as Kateýina", &central, "Kate\xfdina", {"Kate\xc5\x99ina"}},
    {"Hernández in 1252, which 850 reads as Hernßndez",
     &western,
     "Hern\xe1ndez",
     {"Hern\xc3\xa1ndez"}},
    // A sign amid letters counts more than such a run: Bräuer in 850, which
    // 1252 reads as Br„uer.
    {"Bräuer in 850, which 1252 reads as Br„uer", &western, "Br\x84uer", {"Br\xc3\xa4uer"}},
    // OEM where ANSI reads a letter that the OEM page has no byte for: a
    // locale's two pages are made for the same languages.
    {"Пётр in 866, which 1251 reads as Џсва, and 866 has no Џ",
     &cyrillic,
     "\x8f\xf1\xe2\xe0",
     {"\xd0\x9f\xd1\x91\xd1\x82\xd1\x80"}},
    {"Ümit in 857, which 1254 reads as šmit, and 857 has no š",
     &turkish,
     "\x9amit",
     {"\xc3\x9cmit"}},
    {"Ümit among others in 857", &turkish, "Ann \x9amit Ben", {"Ann", "\xc3\x9cmit", "Ben"}},
    // An answer that is UTF-8 on its own, beside one in a code page, is UTF-8
    // where the page would read it worse.
    {"UTF-8 Zo😀 beside Jörg in 1252",
     &western,
     "J\xf6rg Zo\xf0\x9f\x98\x80",
     {"J\xc3\xb6rg", "Zo\xf0\x9f\x98\x80"}},
    {"UTF-8 Bob₄ beside Jörg in 1252",
     &western,
     "J\xf6rg Bob\xe2\x82\x84",
     {"J\xc3\xb6rg", "Bob\xe2\x82\x84"}},
    // and only the answers that are not UTF-8 choose the page.
    {"Agnès in 850 beside UTF-8 Zoë, which 850 reads worse",
     &western,
     "Agn\x8as Zo\xc3\xab",
     {"Agn\xc3\xa8s", "Zo\xc3\xab"}},
    // As well in 932, whose kanji no single byte has: in the page.
    {"UTF-8 Ãa beside ｷﾐ, as well read in 932",
     &japan,
     "\xb7\xd0 \xc3\x83"
     "a",
     {"\xef\xbd\xb7\xef\xbe\x90", "\xef\xbe\x83\xe5\x81\xa1"}},
    {"UTF-8 Иван beside Пётр in 1251",
     &cyrillic,
     "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd \xcf\xb8\xf2\xf0",
     {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", "\xd0\x9f\xd1\x91\xd1\x82\xd1\x80"}},
    // A letter and its tone mark in the page, composed as typed at a console.
    {"Nguyẽn in 1258, composed", &vietnam, "Nguye\xden", {"Nguy\xe1\xba\xbdn"}},
    {"ẽ alone in 1258, composed", &vietnam, "e\xde", {"\xe1\xba\xbd"}},
    // A composition twice the answer's length keeps the 31 bytes it fills.
    {"31 characters composed as 62 in 1253", &greece, std::string(31, '\xa1'), {[] {
       std::string s;
       for (int i = 0; i < 7; ++i) s += "\xcc\x88\xcc\x81";
       return s + "\xcc\x88";
     }()}},
    // 42 units composed as 86, more than the room of 64: left as read.
    {"a composition with no room",
     &greece,
     std::string(20, 'x') + std::string(11, '\xa2'),
     {std::string(20, 'x') + "\xf0\x9d\x85\xa0\xf0\x9d\x85\xa0"}},
    // A character beyond U+FFFF, in a page that has some, is one character;
    // half of a pair is U+FFFD.
    {"two characters beyond U+FFFF", &far, "\xa2\xa2", {"\xf0\xa0\x80\x8b\xf0\xa0\x80\x8b"}},
    {"31 characters beyond U+FFFF keep 7", &far, std::string(31, '\xa2'), {[] {
       std::string s;
       for (int i = 0; i < 7; ++i) s += "\xf0\xa0\x80\x8b";
       return s;
     }()}},
    {"half of a pair", &far, "x\xa5", {"x\xef\xbf\xbd"}},
    // A byte with no character is U+FFFD.
    {"a byte 1252 has no character for", &western, "x\x81y \xe9", {"x\xef\xbf\xbdy", "\xc3\xa9"}},
    // A count that is no number is an answer like the others.
    {"a count Jörg in 1252", &western, "J\xf6rg", {"J\xc3\xb6rg"}, true},
    // Double-byte: a second byte of 0x40 or more joins its lead; a blank or
    // the end of the answer after a lead leaves it alone.
    {"ﾐｷ then ﾒｸﾞﾐ in 932",
     &japan,
     "\xd0\xb7 \xd2\xb8\xde\xd0",
     {"\xef\xbe\x90\xef\xbd\xb7", "\xef\xbe\x92\xef\xbd\xb8\xef\xbe\x9e\xef\xbe\x90"}},
    {"pairs whose second byte is an ASCII letter",
     &japan,
     "\x93"
     "A\x96{ \xff",
     {"\xe6\x81\x81\xe6\x8d\xbb", "\xef\xbf\xbd"}},
    {"a second byte of 0x40", &japan, "\x93@\xff", {"\xe6\x81\x80\xef\xbf\xbd"}},
    {"a lead before a blank", &japan, "x\x93 y\xff", {"x\xef\xbf\xbd", "y\xef\xbf\xbd"}},
    {"a lead before a byte below 0x40",
     &japan,
     "\x93"
     "1\xff",
     {"\xef\xbf\xbd"
      "1\xef\xbf\xbd"}},
    // The 31 bytes count the converted text, and keep whole characters.
    {"16 letters of 2 bytes each keep 15", &cyrillic, std::string(16, '\xc6') + "\xff", {[] {
       std::string s;
       for (int i = 0; i < 15; ++i) s += "\xd0\x96";
       return s;
     }()}},
    {"29 letters and two of 2 bytes keep one", &cyrillic, a29 + "\xc6\xe6\xff", {a29 + "\xd0\x96"}},
    {"30 letters and a pair of 3 bytes keep none of it",
     &japan,
     a30 + "\x93"
           "A\xff",
     {a30}},
    {"a lead cut from its second byte",
     &japan,
     a30 + "\x93\x93"
           "A\xff",
     {a30}},
    // Cut UTF-8 keeps whole characters once it is known to be UTF-8.
    {"UTF-8 cut inside a character", &western, a30 + "\xc3\xa9", {a30}},
    {"UTF-8 cut after a whole character", &western, a29 + "\xc3\xa9\xc3\xa9", {a29 + "\xc3\xa9"}},
    {"UTF-8 whose dropped part is not UTF-8", &western, a29 + "\xc3\xa9\xff", {a29 + "\xc3\x83"}},
    // Bytes in a code page are cut once the page is known, by its
    // characters: E2 82 with the continuation byte 82 dropped after it would
    // be a cut UTF-8 character, but in 1252 it is the letter â and a sign.
    {"1252 cut where UTF-8 would split a character",
     &western,
     a29 + "\xe2\x82\x82\xff",
     {a29 + "\xc3\xa2"}},
    // The UTF-8 check's bounds: no overlong form, no surrogate, nothing beyond U+10FFFF.
    {"E0 A0 is UTF-8", &western, "\xe0\xa0\x80", {"\xe0\xa0\x80"}},
    {"E0 9F is not", &western, "\xe0\x9f\xbf", {"\xc3\xa0\xef\xbf\xbd\xc2\xbf"}},
    {"ED 9F is UTF-8", &western, "\xed\x9f\xbf", {"\xed\x9f\xbf"}},
    {"ED A0 is not", &western, "\xed\xa0\x80", {"\xc3\xad\xc2\xa0\xef\xbf\xbd"}},
    {"F0 90 is UTF-8", &western, "\xf0\x90\x80\x80", {"\xf0\x90\x80\x80"}},
    {"F0 8F is not", &western, "\xf0\x8f\xbf\xbf", {"\xc3\xb0\xef\xbf\xbd\xc2\xbf\xc2\xbf"}},
    {"F4 8F is UTF-8", &western, "\xf4\x8f\xbf\xbf", {"\xf4\x8f\xbf\xbf"}},
    {"F4 90 is not",
     &western,
     "\xf4\x90\x80\x80",
     {"\xc3\xb4\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
    {"C1 starts nothing", &western, "\xc1\xbf", {"\xc3\x81\xc2\xbf"}},
    {"80 starts nothing: А in 866", &cyrillic, "\x80", {"\xd0\x90"}},
    {"F5 starts nothing",
     &western,
     "\xf5\x80\x80\x80",
     {"\xc3\xb5\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
    {"a sequence cut short by the end of its answer",
     &western,
     "\xe2\x82 x",
     {"\xc3\xa2\xe2\x80\x9a", "x"}},
    // Without code pages (Linux, a console) bytes stay as given.
    {"no code pages", nullptr, "J\x94rg \xd4\xb8", {"J\x94rg", "\xd4\xb8"}},
};

// What is odd in a name and what is not, character by character.
TEST(InputText, OddityAsAName) {
  const std::pair<std::u32string, bool> cases[] = {
      {U"Bob", false},
      {U"J\u00f6rg", false},
      {U"Jean\u2013Luc", false},    // a dash between letters
      {U"O\u2019Brien", false},     // an apostrophe
      {U"Clan\u2122Bob", false},    // a sign before a capital
      {U"\u201cDoc\u201d", false},  // quotes around
      {U"\u20acuro", false},        // a euro sign before
      {U"Tom\u2026", false},        // an ellipsis after
      {U"\u0418\u0432\u0430\u043d", false},
      {U"Nguye\u0303n", false},       // a mark on a letter
      {U"J\u201drg", true},           // a closing quote between small letters
      {U"Agn\u0160s", true},          // a capital after a small letter
      {U"V\u0158ra", true},           // two capitals, then small letters
      {U"Ji\u00fd\u02c7", true},      // a spacing accent
      {U"\u02c7", true},              // one alone, which is a letter to Unicode
      {U"\u0420\u00b0\u0420", true},  // a sign amid letters
      {U"Andr\u0398s", true},         // Greek amid Latin
      {U"\u00e9\u00ef\u00e9", true},  // three marked Latin letters
      {U"Stra\u00e1e", true},         // three vowels in a row, one marked
      {U"Kate\u00fdina", true},
      {U"Zo\u00eb", false},  // two are names' own
      {U"\u2122mer", true},  // a trademark sign before letters
      {U"Zo\u2030", true},   // a per mille sign after them
      {U"a\u00a0b", true},   // a no-break space
      {U"a\u2502b", true},   // a box-drawing line
      {U"\u0303a", true},    // a mark on nothing
      // Scripts and marked letters, told by the blocks they are in.
      {U"\u0161\u010d\u0107", true},               // three marked Latin consonants
      {U"\u00b5\u03b1\u03c1\u03af\u03b1", false},  // a micro sign is a Greek letter
      {U"\u0418\u0432\u03b1\u043d", true},         // Greek amid Cyrillic
      {U"\u00d8\u00e6rl\u00e9", false},            // two marked letters first
      {U"Bob\u2122\u00ae", true},                  // two signs side by side
      {U"\u02b0", true},                           // a modifier letter alone
      {U"V\u0158a", true},                         // two capitals, then a small letter
      {U"JI\u0158\u00cd", false},                  // capitals to the end
      // The letters at each end of a script's blocks beside a letter of the
      // script, and the letters just past them beside one.
      {U"a\u024f", false},
      {U"a\u0250", true},
      {U"\u1e00a", false},
      {U"a\u1eff", false},
      {U"\u03b1\u1f00", false},
      {U"\u03b1\u1ff6", false},
      {U"\u0370\u03b1", false},
      {U"\u03ff\u03b1", false},
      {U"\u0400\u0438", false},
      {U"\u0438\u052f", false},
      {U"\u0438\u0561", true},
      {U"\u05d0\u05f2", false},
      {U"\u05d0\u0561", true},
      {U"\u05d0\ufb1d", false},
      {U"\u05d0\ufb4f", false},
      {U"\u0627\ufb50", false},
      {U"\u0627\u0620", false},
      {U"\u0627\u077f", false},
      {U"\u0627\u0780", true},
      {U"\u0627\ufdfb", false},
      {U"\u0627\ufe70", false},
      {U"\u0627\ufefc", false},
      {U"\u0627\u05d0", true},
  };
  for (const auto& [name, odd] : cases) {
    std::vector<long> text(name.begin(), name.end());
    EXPECT_EQ(odd, oddity_as_name(text.data(), static_cast<int>(text.size())) > 0)
        << "name " << text.size() << " characters, starting U+" << std::hex << text[0];
  }
  const long none[] = {'a', -1};
  EXPECT_EQ(100, oddity_as_name(none, 2));
  // Box-drawing lines show nothing of a name, as if unreadable; a sign
  // after a name counts less.
  const std::pair<long, int> after_a[] = {{0x2500, 100}, {0x25FF, 100}, {0x2600, 10}};
  for (const auto& [c, oddity] : after_a) {
    const long text[] = {'a', c};
    EXPECT_EQ(oddity, oddity_as_name(text, 2)) << std::hex << c;
  }
  // Each of two signs side by side counts, whichever side the other is on.
  const long signs[] = {'B', 'o', 'b', 0x2122, 0xAE};
  EXPECT_EQ(20, oddity_as_name(signs, 5));
}

// The reading is a guess only where the two pages read the answers
// differently.
TEST(InputText, GuessedWhereThePagesDiffer) {
  bool guessed = true;
  read_answers("Nguye\xden", &vietnam, false, &guessed);
  EXPECT_FALSE(guessed);
  read_answers("Andr\xe9", &western, false, &guessed);
  EXPECT_TRUE(guessed);
}

// Bytes that are not UTF-8 in a word that answers nothing (a word where a
// number was asked for, which goes) choose no page: the answers stay UTF-8,
// even one that a page reads as well.
TEST(InputText, NoPageWithoutAnAnswerThatIsNotUtf8) {
  const std::string input = "\xff \xc3\x8a";
  console con = {std::tmpfile(), std::tmpfile(), nullptr, false, 0};
  std::fwrite(input.data(), 1, input.size(), con.in);
  std::rewind(con.in);
  con.text.legacy = &western;
  EXPECT_EQ(0, read_number(con));
  text_field name;
  read_word(con, name);
  text_field* answers[] = {&name};
  const answers_reading reading = settle_answers(con, answers, 1);
  EXPECT_EQ(nullptr, reading.page);
  EXPECT_EQ("\xc3\x8a", std::string(name));
  std::fclose(con.in);
  std::fclose(con.out);
}

// The answers that are not UTF-8 are noted as they are read, in room for
// 32; one beyond is told by its bytes alone, and a field that a cut ends
// inside a character is UTF-8 up to the cut.
TEST(InputText, AnswersBeyondTheNotedOnes) {
  std::string input;
  for (int i = 0; i < 32; ++i) input += "J\xf6rg ";
  const std::string b28(28, 'b');
  input += "x\x81y " + b28 + "\xc3\xa9\xc3x";
  console con = {std::tmpfile(), std::tmpfile(), nullptr, false, 0};
  std::fwrite(input.data(), 1, input.size(), con.in);
  std::rewind(con.in);
  con.text.legacy = &western;
  std::vector<text_field> fields(34);
  std::vector<text_field*> answers;
  for (text_field& field : fields) {
    read_word(con, field);
    answers.push_back(&field);
  }
  settle_answers(con, answers.data(), static_cast<int>(answers.size()));
  EXPECT_EQ("J\xc3\xb6rg", std::string(fields[31]));
  EXPECT_EQ("x\xef\xbf\xbdy", std::string(fields[32]));
  EXPECT_EQ(b28 + "\xc3\xa9", std::string(fields[33]));
  std::fclose(con.in);
  std::fclose(con.out);
}

TEST(InputText, FormIsSettledOnEveryAnswer) {
  for (const settle_case& test : settle_cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(test.answers, read_answers(test.input, test.pages, test.count_first));
  }
}

// The bounds of each length of UTF-8, from UTF-16 with and without a mark.
TEST(InputText, Utf16AtTheBoundsOfEachLength) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"\x007f", "\x7f"},
      {u"\x0080", "\xc2\x80"},
      {u"\x07ff", "\xdf\xbf"},
      {u"\x0800", "\xe0\xa0\x80"},
      {u"\xd7ff", "\xed\x9f\xbf"},
      {u"\xe000", "\xee\x80\x80"},
      {u"\xffff", "\xef\xbf\xbf"},
      {u"\xd800\xdc00", "\xf0\x90\x80\x80"},
      {u"\xdbff\xdfff", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [units, utf8] : cases) {
    for (const bool mark : {true, false}) {
      const std::u16string text = (mark ? u"\xfeff" : u"") + (u"1 x" + units + u" y");
      for (const std::string& input : {le(text), be(text)}) {
        SCOPED_TRACE("UTF-8 " + utf8 + (mark ? ", with a mark" : ", without a mark"));
        EXPECT_EQ((std::vector<std::string>{"1", "x" + utf8, "y"}), read_answers(input, nullptr));
      }
    }
  }
}

// A pipe hands over what its writer has written so far, which may end inside
// a unit or a surrogate pair: wherever the text is split between two reads,
// the answers are the same.
TEST(InputText, Utf16SplitAnywhereBetweenTwoReads) {
  const std::string text =
      le(u"\xfeff"
         "1 x\xd83d\xde00 y");
  // The first read holds at least the count and the blank after it, so that
  // the count is read before the rest is written.
  for (std::size_t split = 6; split < text.size(); ++split) {
    SCOPED_TRACE("split after byte " + std::to_string(split));
    int pipe_ends[2];
    ASSERT_EQ(0, pipe(pipe_ends));
    // A read that would wait fails instead, so that no row waits for ever.
    ASSERT_EQ(0, fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK));
    ASSERT_EQ(static_cast<ssize_t>(split), write(pipe_ends[1], text.data(), split));
    console con = {fdopen(pipe_ends[0], "r"), std::tmpfile(), nullptr, false, 0};
    ASSERT_NE(nullptr, con.in);
    EXPECT_EQ(1, read_number(con));
    const std::size_t rest = text.size() - split;
    ASSERT_EQ(static_cast<ssize_t>(rest), write(pipe_ends[1], text.data() + split, rest));
    close(pipe_ends[1]);
    text_field field;
    read_word(con, field);
    EXPECT_EQ("x\xf0\x9f\x98\x80", std::string(field));
    read_word(con, field);
    EXPECT_EQ("y", std::string(field));
    EXPECT_EQ(0, con.read_error);
    EXPECT_FALSE(con.input_ended);
    std::fclose(con.in);
    std::fclose(con.out);
  }
}

// Whatever a file begins with, its first bytes are looked at within the read.
TEST(InputText, FirstBytesThatAreNoMark) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"\xfe", {"\xfe"}},
      {"\xff", {"\xff"}},
      {"\xfe\xfe", {"\xfe\xfe"}},
      {"\xff\xff\xff", {"\xff\xff\xff"}},
      {std::string("\xfe\0", 2), {"\xfe"}},
      {std::string("\xff\0x", 3), {"\xffx"}},
      {"\xef\xbb", {"\xef\xbb"}},
      {std::string("\0\0\0\0Bob", 7), {"Bob"}},
      {std::string("x\0", 2), {"x"}},
      {std::string("x\0yz", 4), {"xyz"}},
      {std::string("\x80\0", 2), {"\x80"}},
      {std::string("\0x", 2), {"x"}},
      // A NUL beside the first byte, and then one out of step: refused.
      {std::string("1\0\xe9\0 Bob", 8), {}},
      {std::string("\0"
                   "1A\0 Bob",
                   8),
       {}},
      {std::string("\0"
                   "1\0\0 Bob",
                   8),
       {}},
  };
  for (const auto& [input, words] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(words, read_answers(input, nullptr));
  }
}

// A stream that gives its bytes in one read, then fails.
struct failing_stream {
  std::string bytes;
  bool given;
};

ssize_t give_then_fail(void* cookie, char* buffer, std::size_t size) {
  failing_stream& stream = *static_cast<failing_stream*>(cookie);
  if (stream.given) {
    errno = EIO;
    return -1;
  }
  stream.given = true;
  const std::size_t length = std::min(size, stream.bytes.size());
  std::memcpy(buffer, stream.bytes.data(), length);
  return static_cast<ssize_t>(length);
}

// A read that fails inside a UTF-16 character ends the input before it, and
// keeps the reason; a high surrogate it cut off is U+FFFD.
TEST(InputText, ReadErrorInsideAUtf16Character) {
  const std::pair<std::string, std::string> cases[] = {
      {le(u"\xfeff"
          "1 Bob") +
           "\x20",
       "Bob"},
      {le(u"1 Bob\xd83d"), "Bob\xef\xbf\xbd"},
      {be(u"1 Bob") + "\xd8\x3d\xde", "Bob\xef\xbf\xbd"},
  };
  for (const auto& [bytes, word] : cases) {
    failing_stream stream = {bytes, false};
    console con = {fopencookie(&stream, "r", {give_then_fail, nullptr, nullptr, nullptr}),
                   std::tmpfile(), nullptr, false, 0};
    ASSERT_NE(nullptr, con.in);
    text_field field;
    EXPECT_EQ(1, read_number(con));
    read_word(con, field);
    EXPECT_EQ(word, std::string(field));
    read_word(con, field);
    EXPECT_EQ("", std::string(field));
    EXPECT_EQ(EIO, con.read_error);
    std::fclose(con.in);
    std::fclose(con.out);
  }
}

// After the last answer, an input redirected from a file is left just after
// the byte read past that answer: a mark read before counts as read.
TEST(InputText, ReadAheadGoesBackToAFile) {
  const std::pair<std::string, long> cases[] = {
      {"1 Bob rest", 5},
      {"\xef\xbb\xbf"
       "1 Bob rest",
       8},
      {"1 Bob", 5},
      // Converted input is not given back: its bytes are not the reader's.
      {le(u"1 Bob rest"), 20},
  };
  for (const auto& [input, position] : cases) {
    SCOPED_TRACE(input);
    console con = {std::tmpfile(), std::tmpfile(), nullptr, false, 0};
    std::fwrite(input.data(), 1, input.size(), con.in);
    std::rewind(con.in);
    text_field field;
    read_number(con);
    read_word(con, field);
    give_back_read_ahead(con);
    EXPECT_EQ(position, lseek(fileno(con.in), 0, SEEK_CUR));
    std::fclose(con.in);
    std::fclose(con.out);
  }
}

}  // namespace
