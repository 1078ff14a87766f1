/*
 * A recursive-descent parser with one cursor, at, that only moves forward. Before each decision
 * next() brings it to a significant character without consuming it, and nodes() calls itself for a
 * section's children. The first failure fills err and returns false through every level.
 */
#include "keyvalues_reader.h"

namespace {

struct reader {
  std::string_view text;
  std::size_t at = 0;
  std::string* err;

  bool fail(const char* what) {
    *err = std::string(what) + " at byte " + std::to_string(at);
    return false;
  }

  // Skips white space and comments; returns the next character, or 0 at the end.
  char next() {
    while (at < text.size()) {
      const char c = text[at];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++at;
      } else if (text.substr(at, 2) == "//") {
        while (at < text.size() && text[at] != '\n') ++at;
      } else {
        return c;
      }
    }
    return 0;
  }

  bool quoted(std::string* token) {
    if (next() != '"') return fail("expected a quoted token");
    // Searching for a newline too keeps a token on one line: "b, newline, c" stops at the newline
    // and fails, with at still on the opening quote.
    const std::size_t end = text.find_first_of("\"\n", at + 1);
    if (end == std::string_view::npos || text[end] != '"') return fail("unclosed quote");
    *token = std::string(text.substr(at + 1, end - at - 1));
    at = end + 1;
    return true;
  }

  // Reads nodes until a closing brace (inside a section) or the end.
  bool nodes(std::vector<keyvalues_node>* out, bool inside) {
    for (;;) {
      const char c = next();
      if (c == 0) return inside ? fail("unclosed brace") : true;
      if (c == '}') {
        if (!inside) return fail("stray closing brace");
        ++at;
        return true;
      }
      keyvalues_node node;
      if (!quoted(&node.key)) return false;
      if (next() == '{') {
        ++at;
        node.is_section = true;
        if (!nodes(&node.children, true)) return false;
      } else if (!quoted(&node.value)) {
        return false;
      }
      // Added only once complete, so after a failure the caller's vector still holds the top-level
      // nodes finished earlier.
      out->push_back(std::move(node));
    }
  }
};

}  // namespace

bool read_keyvalues(std::string_view text, std::vector<keyvalues_node>* nodes, std::string* err) {
  reader r{text, 0, err};
  return r.nodes(nodes, false);
}
