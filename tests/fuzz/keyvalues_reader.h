// A small, strict reader of the KeyValues text form, for checking the
// structure of a written client list: quoted keys and values, braces around
// sections and "//" comments to the end of a line. It knows no escape
// sequences and no unquoted tokens, as the file's reader knows none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct keyvalues_node {
  std::string key;
  bool is_section = false;
  std::string value;                     // when not a section
  std::vector<keyvalues_node> children;  // when a section
};

// Reads text into its top-level nodes. Returns false, with err saying where,
// for a stray or unclosed quote, an unbalanced brace, a key without a value,
// or any text that is neither a token nor a comment.
bool read_keyvalues(std::string_view text, std::vector<keyvalues_node>* nodes, std::string* err);
