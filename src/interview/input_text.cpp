#include "interview/input_text.h"

#include <cerrno>
#include <cstring>

#include "platform/console_io.h"

namespace {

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
        code_point = joined_surrogates(code_point, low);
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

}  // namespace

int next_text_byte(input_text& text) {
  while (text.next < text.end) {
    const int c = text.bytes[text.next++];
    if (c != 0) return c;
  }
  return text.ended ? EOF : need_input;
}

void give_back_text_byte(input_text& text) { --text.next; }

namespace {

// One read of in into buffer: the bytes read, 0 at the end or a failure,
// which end the input.
std::size_t read_into(input_text& text, std::FILE* in, unsigned char* buffer, std::size_t room) {
  const long got = read_input(in, buffer, room);
  if (got <= 0) {
    text.ended = true;
    if (got < 0) text.error = errno != 0 ? errno : EIO;
  }
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace

void fill_input(input_text& text, std::FILE* in) {
  const bool first = text.form == input_form::unsettled;
  // A test may have given its own code pages.
  if (first && text.legacy == nullptr) text.legacy = legacy_code_pages_of(in);
  text.next = 0;
  text.end = 0;
  const bool utf16 = text.form == input_form::utf16le || text.form == input_form::utf16be;
  unsigned char* into = utf16 ? text.utf16 + text.utf16_size : text.bytes;
  const std::size_t room = utf16 ? sizeof text.utf16 - text.utf16_size : input_buffer_size;
  std::size_t size = read_into(text, in, into, room);
  if (utf16) {
    text.utf16_size += size;
    convert_utf16(text);
    return;
  }
  // The form is settled on enough bytes to tell, however few the first read
  // gave: a writer may send a byte at a time.
  while (first && !text.ended && !enough_to_tell_form(text.bytes, size)) {
    size += read_into(text, in, text.bytes + size, input_buffer_size - size);
  }
  text.end = size;
  if (!first) return;
  const input_start start = form_of_start(text.bytes + text.next, text.end - text.next);
  text.form = start.form;
  text.next += start.mark_length;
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
