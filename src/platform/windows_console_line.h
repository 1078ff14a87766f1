// A line typed at a Windows console, as the console hands it over: in pieces
// of at most one read's size. What the program does not read stays in the
// console for its next reader, which once the program has ended is the
// command interpreter, and would run it as a command. Windows' console reader
// alone uses it; it needs nothing of Windows, so that its test runs natively.
#pragma once

// Whether the console still holds some of the line that piece came from:
// piece as the read gave it, before anything was cut from it.
inline bool line_goes_on(const wchar_t* piece, int length) {
  return length > 0 && piece[length - 1] != L'\n';
}

// Reads and drops the rest of a typed line, when the console holds some of
// it: pieces from read_piece(buffer, size), which gives how many characters
// it read, or 0 or less when it could read none, until the piece that ends
// the line. What was typed after that line stays in the console. The rest of
// a line is typed already, so no read here waits for a key.
template <typename piece_reader>
void drain_line(bool line_pending, piece_reader&& read_piece) {
  constexpr int piece_size = 256;
  wchar_t piece[piece_size];
  while (line_pending) {
    const int got = read_piece(piece, piece_size);
    if (got <= 0) return;
    line_pending = line_goes_on(piece, got);
  }
}
