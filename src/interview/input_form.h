// The form the answers come in, told by the input's first bytes: UTF-8 with
// or without a byte-order mark, UTF-16 with or without one, or bytes that
// neither UTF-16 nor typed text has.
#pragma once

#include <cstddef>

// How the input's bytes are taken, settled by its first bytes.
enum class input_form : unsigned char {
  unsettled,  // nothing read yet
  bytes,      // every byte as given
  utf16le,    // UTF-16, converted to UTF-8
  utf16be,
  refused,  // NULs where neither UTF-16 nor text has them: nothing is read
};

// Whether the first bytes, b[0..n), are enough to tell the form by: a mark
// needs its whole length, and UTF-16 without one the first two characters of
// the ASCII count, each beside its NUL. Bytes that can start neither are
// enough at once; so is the end of input.
bool enough_to_tell_form(const unsigned char* b, std::size_t n);

// The form that the input's first bytes tell, and the length of the
// byte-order mark that starts them (0 for none), which is skipped.
struct input_start {
  input_form form;
  std::size_t mark_length;
};

// The form told by the first bytes b[0..n), once there are enough of them to
// tell (or the input has ended). The count answer is ASCII, so UTF-16
// without a mark has a NUL beside each of its first two characters. A NUL
// beside the first byte and one out of step after it fits neither UTF-16 nor
// typed text, and is refused rather than guessed; NULs that do not start
// such a pattern are typed NULs.
input_start form_of_start(const unsigned char* b, std::size_t n);
