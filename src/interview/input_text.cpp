#include "interview/input_text.h"

#include "platform/console_io.h"

namespace {

constexpr long replacement_character = 0xFFFD;

// The next byte from the source, those read ahead first.
int raw_byte(input_text& text, std::FILE* in) {
  if (text.raw_next < text.raw_end) return text.raw[text.raw_next++];
  return read_byte(in);
}

// Puts bytes[0..count) back before what is still unread of the source.
void unread_raw(input_text& text, const int* bytes, int count) {
  unsigned char kept[sizeof text.raw];
  int length = 0;
  for (int i = 0; i < count; ++i) {
    if (bytes[i] != EOF) kept[length++] = static_cast<unsigned char>(bytes[i]);
  }
  for (int i = text.raw_next; i < text.raw_end; ++i) kept[length++] = text.raw[i];
  for (int i = 0; i < length; ++i) text.raw[i] = kept[i];
  text.raw_next = 0;
  text.raw_end = static_cast<unsigned char>(length);
}

// Hands on code_point as UTF-8.
void make_ready(input_text& text, long code_point) {
  unsigned char* out = text.ready;
  if (code_point < 0x80) {
    *out++ = static_cast<unsigned char>(code_point);
  } else if (code_point < 0x800) {
    *out++ = static_cast<unsigned char>(0xC0 | (code_point >> 6));
    *out++ = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *out++ = static_cast<unsigned char>(0xE0 | (code_point >> 12));
    *out++ = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
  } else {
    *out++ = static_cast<unsigned char>(0xF0 | (code_point >> 18));
    *out++ = static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F));
    *out++ = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
  }
  text.next = 0;
  text.end = static_cast<unsigned char>(out - text.ready);
}

// Looks at the first bytes for a byte-order mark. Those that are not one are
// read again in the form the input then has.
void settle_form(input_text& text, std::FILE* in) {
  int first[3] = {read_byte(in), EOF, EOF};
  int looked_at = 1;
  if (first[0] == 0xEF) {
    first[looked_at++] = read_byte(in);
    if (first[1] == 0xBB) first[looked_at++] = read_byte(in);
  } else if (first[0] == 0xFF || first[0] == 0xFE) {
    first[looked_at++] = read_byte(in);
  }
  if (first[0] == 0xFF && first[1] == 0xFE) {
    text.form = input_form::utf16le;
    return;
  }
  if (first[0] == 0xFE && first[1] == 0xFF) {
    text.form = input_form::utf16be;
    return;
  }
  const bool utf8_mark = first[0] == 0xEF && first[1] == 0xBB && first[2] == 0xBF;
  if (!utf8_mark) unread_raw(text, first, looked_at);
  text.form = has_legacy_code_page(in) ? input_form::checked_utf8 : input_form::bytes;
}

// The next UTF-16 unit, or -1 at the end: an odd last byte is no unit.
long utf16_unit(input_text& text, std::FILE* in) {
  if (text.pending_unit >= 0) {
    const long unit = text.pending_unit;
    text.pending_unit = -1;
    return unit;
  }
  const int first = raw_byte(text, in);
  if (first == EOF) return -1;
  const int second = raw_byte(text, in);
  if (second == EOF) return -1;
  return text.form == input_form::utf16le ? first | second << 8 : first << 8 | second;
}

// Decodes the next character of UTF-16 input. False at the end of input.
bool decode_utf16(input_text& text, std::FILE* in) {
  const long unit = utf16_unit(text, in);
  if (unit < 0) return false;
  if (unit == 0) {
    // A NUL is dropped here as in any other input.
    text.next = text.end = 0;
    return true;
  }
  if (unit < 0xD800 || unit > 0xDFFF) {
    make_ready(text, unit);
    return true;
  }
  if (unit <= 0xDBFF) {
    const long low = utf16_unit(text, in);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      make_ready(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      return true;
    }
    // The unit after an unpaired high surrogate is a character of its own.
    text.pending_unit = low;
  }
  make_ready(text, replacement_character);
  return true;
}

// Whether b can be the byte at position of a UTF-8 sequence that lead starts:
// no overlong form, no surrogate, nothing beyond U+10FFFF.
bool continues(int lead, int position, int b) {
  if (b == EOF || (b & 0xC0) != 0x80) return false;
  if (position > 1) return true;
  if (lead == 0xE0) return b >= 0xA0;
  if (lead == 0xED) return b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90;
  if (lead == 0xF4) return b <= 0x8F;
  return true;
}

// Hands on the next character of input that is UTF-8 so far. At the first
// sequence that is not UTF-8 the input is in the legacy code page from there
// on: the answers before it were UTF-8 and may already have been taken.
void check_utf8(input_text& text, int lead, std::FILE* in) {
  int sequence[4] = {lead, EOF, EOF, EOF};
  const int length = utf8_sequence_length(static_cast<unsigned char>(lead));
  int read = 1;
  bool valid = length != 0;
  while (valid && read < length) {
    sequence[read] = raw_byte(text, in);
    valid = continues(lead, read, sequence[read]);
    ++read;
  }
  if (!valid) {
    text.form = input_form::legacy;
    unread_raw(text, sequence, read);
    return;
  }
  for (int i = 0; i < length; ++i) text.ready[i] = static_cast<unsigned char>(sequence[i]);
  text.next = 0;
  text.end = static_cast<unsigned char>(length);
}

// Hands on the legacy code page's character that lead (not ASCII) starts.
void decode_legacy(input_text& text, int lead, std::FILE* in) {
  unsigned char character[2] = {static_cast<unsigned char>(lead), 0};
  int length = 1;
  if (legacy_character_length(character[0]) == 2) {
    // No second byte of a double-byte character is below 0x40: a blank, a
    // line break or a NUL there is a byte of its own.
    const int second = raw_byte(text, in);
    if (second >= 0x40) {
      character[length++] = static_cast<unsigned char>(second);
    } else {
      unread_raw(text, &second, 1);
    }
  }
  text.next = 0;
  text.end = static_cast<unsigned char>(legacy_to_utf8(character, length, text.ready));
}

// The next byte of input that needs more than passing bytes on.
[[gnu::noinline]] int decode_next_byte(input_text& text, std::FILE* in) {
  for (;;) {
    if (text.next < text.end) return text.ready[text.next++];
    switch (text.form) {
      case input_form::unsettled: settle_form(text, in); continue;
      case input_form::utf16le:
      case input_form::utf16be:
        if (!decode_utf16(text, in)) return EOF;
        continue;
      case input_form::bytes:
      case input_form::checked_utf8:
      case input_form::legacy: break;
    }
    const int c = raw_byte(text, in);
    if (c == 0) continue;
    if (c < 0x80 || text.form == input_form::bytes) return c;
    if (text.form == input_form::checked_utf8) {
      check_utf8(text, c, in);
    } else {
      decode_legacy(text, c, in);
    }
  }
}

}  // namespace

int utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

int next_text_byte(input_text& text, std::FILE* in) {
  if (text.given_back != EOF) {
    const int c = text.given_back;
    text.given_back = EOF;
    return c;
  }
  // Most input is bytes passed on as they are: that costs next to nothing.
  if (text.form != input_form::bytes || text.raw_next != text.raw_end) {
    return decode_next_byte(text, in);
  }
  int c = read_byte(in);
  // A NUL is no part of any answer; Ctrl-Space types one at many terminals.
  while (c == 0) c = read_byte(in);
  return c;
}

void give_back_text_byte(input_text& text, int c) { text.given_back = c; }

void return_read_ahead(input_text& text, std::FILE* in) {
  // Only a byte passed on as it came is the stream's own byte still.
  if (text.given_back == EOF || text.form != input_form::bytes || text.raw_next != text.raw_end) {
    return;
  }
  if (unread_byte(text.given_back, in)) text.given_back = EOF;
}
