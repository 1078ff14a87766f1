// Answers that are not UTF-8, from a platform with legacy code pages: which
// code page reads them better as names, and their conversion to UTF-8 once
// every answer is read.
#pragma once

#include "interview/roster.h"

struct input_text;

// A code page other than UTF-8, as data for the decoding: the platform's own,
// or a stand-in in a test.
struct code_page {
  // The system's number for it, handed to the two functions.
  unsigned number;
  // Whether lead opens a character of two bytes.
  bool (*is_lead_byte)(unsigned number, unsigned char lead);
  // The character that bytes[0..length) stand for (length 1 or 2), or -1
  // when they stand for none.
  long (*to_unicode)(unsigned number, const unsigned char* bytes, int length);
};

// The code pages that input which is not UTF-8 may be in: the ANSI one, in
// which Notepad saves "ANSI" text, and the console's OEM one, in which cmd's
// echo writes into a pipe or a file.
struct legacy_code_pages {
  code_page ansi;
  code_page oem;
  // Puts the UTF-16 text[0..length) into out (room units) composed (NFC),
  // as text typed at a console is: a code page such as Vietnamese 1258 holds
  // a letter and its tone mark as two characters. Gives the length put, or
  // 0 when it could not, and the text then stays as read. nullptr: as read.
  int (*compose)(const char16_t* text, int length, char16_t* out, int room);
};

// How odd text[0..length) is as a name: 0 for letters of one script with
// capitals where names have them, digits, marks on letters, and the signs
// names carry where they carry them (a dash or an apostrophe between letters,
// a trademark sign or a closing quote after them, a euro sign or an opening
// quote before them); 5 for each pattern of letters that names seldom have
// (a capital after a small letter, a run of three marked Latin letters, or
// of three Latin vowels one of which is marked); 10 for each thing names
// never have (a spacing accent, a sign amid letters, a mix of scripts, a
// mark on nothing); 100 for a character that shows nothing or none at all
// (-1).
int oddity_as_name(const long* text, int length);

// What the answers that are not all UTF-8 were read as.
struct answers_reading {
  // The code page those that are not UTF-8 were read in; nullptr when every
  // answer is UTF-8.
  const code_page* page = nullptr;
  // Whether the other code page would have read them otherwise.
  bool guessed = false;
};

// Reads every one of answers[0..count) as UTF-8 or in a code page, once all
// are read, and turns it into UTF-8. An answer that is not UTF-8 is read in
// the page (ANSI or OEM) in which the answers that are not UTF-8 are less
// odd as names, ANSI where they are as odd in both: odd as oddity_as_name
// has it, and for each letter that the other page, where both are pages of
// single bytes, has no byte for. An answer that is UTF-8 too is read as
// UTF-8 where that is less odd than the page's reading.
answers_reading settle_legacy_answers(const legacy_code_pages& pages, const input_text& text,
                                      text_field* const* answers, int count);

// Turns an answer kept as it came into UTF-8: from page, composed by compose
// where given, or, with no page, from UTF-8 cut at its 31st byte. Either way
// it keeps the whole characters that fit in its 31 bytes.
void settle_answer(const code_page* page, text_field& answer,
                   int (*compose)(const char16_t*, int, char16_t*, int) = nullptr);
