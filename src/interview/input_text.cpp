#include "interview/input_text.h"

#include <cerrno>
#include <cstring>

#include "platform/console_io.h"

namespace {

constexpr long replacement_character = 0xFFFD;

// Writes code_point as UTF-8 to out, which has room for 4 bytes; gives the
// number of bytes written.
int encode_utf8(long code_point, unsigned char* out) {
  if (code_point < 0x80) {
    out[0] = static_cast<unsigned char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
  return 4;
}

bool is_ascii_text(unsigned char b) { return b != 0 && b < 0x80; }

// Settles the form by the first bytes of the first read, without waiting for
// more: a terminal's first line may be all there is until the next prompt.
// The count answer is ASCII, so UTF-16 without a mark has a NUL beside each
// of its first two characters. A NUL beside the first byte and one out of
// step after it fits neither UTF-16 nor typed text, and is refused rather
// than guessed; NULs that do not start such a pattern are typed NULs.
void settle_form(input_text& text) {
  const unsigned char* b = text.bytes + text.next;
  const std::size_t n = text.end - text.next;
  text.form = input_form::bytes;
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    text.next += 3;
    return;
  }
  if (n < 2) return;
  if (b[0] == 0xFF && b[1] == 0xFE) {
    text.form = input_form::utf16le;
    text.next += 2;
    return;
  }
  if (b[0] == 0xFE && b[1] == 0xFF) {
    text.form = input_form::utf16be;
    text.next += 2;
    return;
  }
  const bool little = is_ascii_text(b[0]) && b[1] == 0;
  const bool big = b[0] == 0 && is_ascii_text(b[1]);
  if (!little && !big) return;
  const input_form form = little ? input_form::utf16le : input_form::utf16be;
  if (n == 2) {
    text.form = form;
  } else if (n >= 4) {
    if (little ? is_ascii_text(b[2]) && b[3] == 0 : b[2] == 0 && is_ascii_text(b[3])) {
      text.form = form;
    } else if (b[2] == 0 || b[3] == 0) {
      text.form = input_form::refused;
    }
  }
}

bool is_high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Converts the UTF-16 read so far to UTF-8 after the bytes the reader has not
// taken, and keeps the start of a character that the next read completes.
void convert_utf16(input_text& text) {
  const unsigned char* in = text.utf16;
  const bool little = text.form == input_form::utf16le;
  const auto unit_at = [&](std::size_t at) -> long {
    return little ? in[at] | in[at + 1] << 8 : in[at] << 8 | in[at + 1];
  };
  std::size_t at = 0;
  while (at + 2 <= text.utf16_size) {
    long code_point = unit_at(at);
    std::size_t length = 2;
    if (is_high_surrogate(code_point)) {
      if (at + 4 > text.utf16_size && !text.ended) break;
      const long low = at + 4 <= text.utf16_size ? unit_at(at + 2) : -1;
      if (is_low_surrogate(low)) {
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
        length = 4;
      } else {
        // The unit after an unpaired high surrogate is a character of its own.
        code_point = replacement_character;
      }
    } else if (is_low_surrogate(code_point)) {
      code_point = replacement_character;
    }
    text.end += static_cast<std::size_t>(encode_utf8(code_point, text.bytes + text.end));
    at += length;
  }
  // At the end an odd last byte stays here: it is no unit, and the input
  // ends before it.
  text.utf16_size -= at;
  std::memmove(text.utf16, in + at, text.utf16_size);
}

// Whether b can be the byte at position of a UTF-8 sequence that lead starts:
// no overlong form, no surrogate, nothing beyond U+10FFFF.
bool continues(unsigned char lead, int position, unsigned char b) {
  if ((b & 0xC0) != 0x80) return false;
  if (position > 1) return true;
  if (lead == 0xE0) return b >= 0xA0;
  if (lead == 0xED) return b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90;
  if (lead == 0xF4) return b <= 0x8F;
  return true;
}

// One character of an answer kept as it came, read in page.
struct legacy_character {
  long code_point;
  int length;
};

// No second byte of a double-byte character is below 0x40: a blank, a line
// break or the end of the answer there leaves the lead a byte of its own.
legacy_character read_legacy(const code_page& page, const unsigned char* bytes, int left) {
  if (bytes[0] < 0x80) return {bytes[0], 1};
  const int length =
      page.is_lead_byte(page.number, bytes[0]) && left > 1 && bytes[1] >= 0x40 ? 2 : 1;
  return {page.to_unicode(page.number, bytes, length), length};
}

bool reads_as_names(const code_page& page, const legacy_code_pages& pages,
                    const text_field* const* answers, int count) {
  for (int i = 0; i < count; ++i) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(*answers[i]);
    const int length = static_cast<int>(std::strlen(*answers[i]));
    for (int at = 0; at < length;) {
      const legacy_character c = read_legacy(page, bytes + at, length - at);
      if (c.code_point >= 0x80 || c.code_point < 0) {
        if (c.code_point < 0 || !pages.is_name_character(c.code_point)) return false;
      }
      at += c.length;
    }
  }
  return true;
}

}  // namespace

int utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

int printable_utf8_length(const unsigned char* text) {
  if (text[0] < 0x80) return text[0] >= 0x20 && text[0] != 0x7F ? 1 : 0;
  const int length = utf8_sequence_length(text[0]);
  if (length == 0) return 0;
  // The terminator is no continuation, so the loop stops at it.
  long code_point = text[0] & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if (!continues(text[0], i, text[i])) return 0;
    code_point = code_point << 6 | (text[i] & 0x3F);
  }
  // The C1 control characters, and those that show nothing or turn the text
  // around, which would hide what was read.
  const bool hidden = code_point < 0xA0 || code_point == 0xAD ||
                      (code_point >= 0x200B && code_point <= 0x200F) ||
                      (code_point >= 0x2028 && code_point <= 0x202E) ||
                      (code_point >= 0x2060 && code_point <= 0x206F) || code_point == 0xFEFF ||
                      (code_point >= 0xFFF9 && code_point <= 0xFFFB);
  return hidden ? 0 : length;
}

int next_text_byte(input_text& text) {
  while (text.next < text.end) {
    const int c = text.bytes[text.next++];
    if (c != 0) return c;
  }
  return text.ended ? EOF : need_input;
}

void give_back_text_byte(input_text& text) { --text.next; }

void fill_input(input_text& text, std::FILE* in) {
  const bool first = text.form == input_form::unsettled;
  // A test may have given its own code pages.
  if (first && text.legacy == nullptr) text.legacy = legacy_code_pages_of(in);
  text.next = 0;
  text.end = 0;
  const bool utf16 = text.form == input_form::utf16le || text.form == input_form::utf16be;
  unsigned char* into = utf16 ? text.utf16 + text.utf16_size : text.bytes;
  const std::size_t room = utf16 ? sizeof text.utf16 - text.utf16_size : input_buffer_size;
  const long got = read_input(in, into, room);
  if (got <= 0) {
    text.ended = true;
    if (got < 0) text.error = errno != 0 ? errno : EIO;
  }
  const std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (utf16) {
    text.utf16_size += size;
    convert_utf16(text);
    return;
  }
  text.end = size;
  if (!first) return;
  settle_form(text);
  if (text.form == input_form::refused) {
    text.next = text.end;
    text.ended = true;
  } else if (text.form != input_form::bytes) {
    // The rest of this read is UTF-16 too.
    text.utf16_size = text.end - text.next;
    std::memcpy(text.utf16, text.bytes + text.next, text.utf16_size);
    text.next = text.end = 0;
    convert_utf16(text);
  }
}

std::size_t unread_input(const input_text& text) {
  return text.form == input_form::bytes ? text.end - text.next : 0;
}

bool settled_at_the_end(const input_text& text) {
  return text.legacy != nullptr && text.form == input_form::bytes;
}

void check_utf8_byte(utf8_check& check, unsigned char b) {
  if (check.position == 0) {
    if (b < 0x80) return;
    check.length = static_cast<unsigned char>(utf8_sequence_length(b));
    check.lead = b;
    check.position = 1;
    if (check.length == 0) {
      check.valid = false;
      check.position = 0;
    }
    return;
  }
  if (!continues(check.lead, check.position, b)) {
    check.valid = false;
    check.position = 0;
    return;
  }
  if (++check.position == check.length) check.position = 0;
}

void check_utf8_end(utf8_check& check) {
  if (check.position != 0) check.valid = false;
  check.position = 0;
}

const code_page& choose_code_page(const legacy_code_pages& pages, const text_field* const* answers,
                                  int count) {
  if (pages.oem.number != pages.ansi.number && !reads_as_names(pages.ansi, pages, answers, count) &&
      reads_as_names(pages.oem, pages, answers, count)) {
    return pages.oem;
  }
  return pages.ansi;
}

void settle_answer(const code_page* page, text_field& answer) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(answer);
  const int length = static_cast<int>(std::strlen(answer));
  unsigned char settled[text_field_size];
  int settled_length = 0;
  for (int at = 0; at < length;) {
    unsigned char character[4];
    int size;
    int source;
    if (page != nullptr) {
      const legacy_character c = read_legacy(*page, bytes + at, length - at);
      size = encode_utf8(c.code_point < 0 ? replacement_character : c.code_point, character);
      source = c.length;
    } else {
      // The answers are UTF-8: a sequence cut short can only be the cut's.
      size = bytes[at] < 0x80 ? 1 : utf8_sequence_length(bytes[at]);
      if (size == 0 || at + size > length) break;
      std::memcpy(character, bytes + at, static_cast<std::size_t>(size));
      source = size;
    }
    if (settled_length + size > text_field_size - 1) break;
    std::memcpy(settled + settled_length, character, static_cast<std::size_t>(size));
    settled_length += size;
    at += source;
  }
  std::memcpy(answer, settled, static_cast<std::size_t>(settled_length));
  answer[settled_length] = '\0';
}
