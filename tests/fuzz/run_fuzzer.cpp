// Feeds arbitrary bytes to one whole run of the program, as its standard
// input, and checks what the run leaves: every asked text field terminated in
// its 32 bytes, no clients.txt or a well-formed one without a backslash, with
// a block per admin and the fixed groups, and the same file and dialogue as
// the same answers typed one per line (UTF-16 as its text in UTF-8, retyped).
// With stand-ins for a Windows' code pages the same holds, and input whose
// every answer is UTF-8 reads as without them. Each run happens in a scratch
// folder; the key wait is a no-op because the input is not a terminal.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "interview/input_text.h"
#include "interview/program_run.h"
#include "interview/utf8.h"
#include "keyvalues_reader.h"

namespace {

struct run_result {
  int status;
  std::string dialogue;
  bool wrote_file;
  std::string file;
  roster admins;
};

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

char scratch_folder[] = "/dev/shm/dornavel-fuzz-XXXXXX";
char scratch_fallback[] = "/tmp/dornavel-fuzz-XXXXXX";
const char* scratch = nullptr;
int scratch_fd = -1;
// libFuzzer reads and writes the corpus, its logs and the findings by paths
// relative to the folder it was started in, and -jobs starts the fuzzer again
// with those paths: only the program's own runs may happen elsewhere.
int start_folder_fd = -1;

void remove_scratch_folder() {
  unlinkat(scratch_fd, "clients.txt", 0);
  rmdir(scratch);
}

// A folder of our own, on tmpfs where there is one: every run syncs its file.
void make_scratch_folder() {
  scratch = mkdtemp(scratch_folder);
  if (scratch == nullptr) scratch = mkdtemp(scratch_fallback);
  if (scratch == nullptr) finding("no scratch folder");
  scratch_fd = open(scratch, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  start_folder_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scratch_fd < 0 || start_folder_fd < 0) finding("cannot open the scratch or start folder");
  std::atexit(remove_scratch_folder);
}

// Whether the current folder holds a file whose name is name and more: a
// replace's temporary file or its copy of the old list, whose names carry a
// random number.
bool left_beside(const char* name) {
  DIR* folder = opendir(".");
  if (folder == nullptr) finding("cannot list the scratch folder");
  const std::size_t length = std::strlen(name);
  bool found = false;
  while (const dirent* entry = readdir(folder)) {
    found =
        found || (std::strncmp(entry->d_name, name, length) == 0 && entry->d_name[length] != '\0');
  }
  closedir(folder);
  return found;
}

void enter(int folder_fd) {
  if (fchdir(folder_fd) != 0) finding("cannot change folder");
}

std::string read_file(const char* name, bool* exists) {
  std::ifstream in(name, std::ios::binary);
  *exists = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where input is cut into pieces, each read of its own: drawn from the input
// itself, so that a finding runs again the same, small pieces as often as
// large ones. A piece is at most half a read's size, so that a read takes
// it whole. No cut at all gives the input in one piece.
std::vector<std::size_t> draw_pieces(std::string_view input, bool cut) {
  std::vector<std::size_t> sizes;
  std::uint64_t state = 14695981039346656037ull;
  for (const char c : input) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  for (std::size_t left = input.size(); left > 0;) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t most = state & 1 ? 8 : input_buffer_size / 2;
    const std::size_t size = cut ? std::min(left, 1 + (state >> 1) % most) : left;
    sizes.push_back(std::min(size, input_buffer_size / 2));
    left -= sizes.back();
  }
  return sizes;
}

// The reading end of a socket of packets that hands input over in the
// pieces given, each one read, then ends; written from a thread of its own,
// so that no piece waits for room.
std::FILE* input_in_pieces(std::string_view input, const std::vector<std::size_t>& sizes,
                           std::thread& writer) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) finding("no socket");
  writer = std::thread([input, sizes, end = ends[1]] {
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
      // A reader that has gone is no signal, only the end of the writes.
      if (send(end, input.data() + at, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) break;
      at += size;
    }
    close(end);
  });
  return fdopen(ends[0], "r");
}

// One whole run of input, given in pieces (or in one where cut is false);
// pages stand for a Windows' code pages, or none.
run_result run_once(std::string_view input, const legacy_code_pages* pages = nullptr,
                    bool cut = true) {
  static std::FILE* discard = std::fopen("/dev/null", "w");
  enter(scratch_fd);
  std::remove("clients.txt");
  std::thread writer;
  std::FILE* in = input_in_pieces(input, draw_pieces(input, cut), writer);
  char* dialogue = nullptr;
  std::size_t dialogue_size = 0;
  std::FILE* out = open_memstream(&dialogue, &dialogue_size);
  if (in == nullptr || out == nullptr || discard == nullptr) finding("cannot open streams");

  run_result result;
  // A pattern with no terminator in it, so that an unterminated field shows.
  std::memset(&result.admins, 0xA5, sizeof result.admins);
  console con = {in, out, discard, false, 0};
  con.text.legacy = pages;
  result.status = run_program(con, result.admins);
  // The program may stop reading before the end: the writer then finds the
  // reader gone.
  std::fclose(in);
  writer.join();
  std::fclose(out);
  result.dialogue.assign(dialogue, dialogue_size);
  std::free(dialogue);
  result.file = read_file("clients.txt", &result.wrote_file);
  const bool left_temporary = left_beside("clients.txt");
  enter(start_folder_fd);
  if (left_temporary) finding("a temporary file was left behind");
  return result;
}

bool terminated(const text_field& field) { return std::memchr(field, '\0', text_field_size); }

void check_fields(const run_result& run) {
  if (!is_admin_count(run.admins.count)) return;
  for (int i = 0; i < run.admins.count; ++i) {
    const admin_entry& entry = run.admins.slots[i];
    if (!terminated(entry.name)) finding("name not terminated");
    if (is_choice(entry.id_kind, id_kind::by_steam_id) && !terminated(entry.steam_id)) {
      finding("steam id");
    }
    if (is_choice(entry.id_kind, id_kind::by_ip_address) && !terminated(entry.ip_address)) {
      finding("ip address");
    }
  }
}

const keyvalues_node* child(const keyvalues_node& node, std::string_view key) {
  for (const keyvalues_node& c : node.children) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

std::vector<std::string> keys_of(const keyvalues_node* section) {
  std::vector<std::string> keys;
  if (section != nullptr) {
    for (const keyvalues_node& c : section->children) keys.push_back(c.key);
  }
  return keys;
}

void check_file(const run_result& run) {
  const bool should_write = run.status == 0 && is_admin_count(run.admins.count);
  if (run.wrote_file != should_write) finding("clients.txt written when it should not be, or not");
  if (!run.wrote_file) return;

  // Readers with escape sequences would take a backslash as the start of one.
  if (run.file.find('\\') != std::string::npos) finding("a backslash reached the file");
  std::vector<keyvalues_node> roots;
  std::string err;
  if (!read_keyvalues(run.file, &roots, &err)) finding("not well-formed: " + err);
  if (roots.size() != 1 || roots[0].key != "clients.txt") finding("root key");
  const keyvalues_node& root = roots[0];
  if (keys_of(&root) != std::vector<std::string>{"version", "players", "groups"}) {
    finding("root sections");
  }
  const keyvalues_node* players = child(root, "players");
  if (!players->is_section || players->children.size() != std::size_t(run.admins.count)) {
    finding("one block per admin");
  }
  for (const keyvalues_node& block : players->children) {
    const keyvalues_node* name = child(block, "name");
    if (!block.is_section || name == nullptr || name->value != block.key) finding("player block");
  }
  const keyvalues_node* groups = child(root, "groups");
  if (keys_of(child(*groups, "Immunity")) !=
      std::vector<std::string>{"Serveradmin", "Clanmember", "Teamadmin", "No Kick Ban", "NoFun"}) {
    finding("immunity groups");
  }
  if (keys_of(child(*groups, "Admin")).size() != 9) finding("admin groups");
}

// The same words, one per line.
std::string retyped(std::string_view input) {
  std::string words;
  std::istringstream in{std::string(input)};
  for (std::string word; in >> word;) words += word + "\n";
  return words;
}

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// Stand-ins for the ANSI and the OEM code page: Latin-1, and one whose
// bytes from 0x80 on are the Cyrillic letters and signs from U+0400 on.
long stand_in_character(unsigned number, const unsigned char* bytes, int) {
  return number == 1 ? bytes[0] : 0x400 + (bytes[0] - 0x80);
}
bool no_lead_byte(unsigned, unsigned char) { return false; }
const legacy_code_pages stand_in_pages = {
    {1, no_lead_byte, stand_in_character},
    {2, no_lead_byte, stand_in_character},
    nullptr,
};

bool is_ascii_text(unsigned char b) { return b != 0 && b < 0x80; }

// Which UTF-16 the input is, told as its reader is told it: 'L' or 'B', 0
// for none; start is where its text begins. With a mark; or without one, the
// ASCII count's first two characters each beside a NUL, or one alone.
char utf16_form(std::string_view text, std::size_t* start) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  *start = 2;
  if (starts_with(text, "\xFF\xFE")) return 'L';
  if (starts_with(text, "\xFE\xFF")) return 'B';
  *start = 0;
  if (text.size() != 2 && text.size() < 4) return 0;
  if (is_ascii_text(b(0)) && b(1) == 0 &&
      (text.size() == 2 || (is_ascii_text(b(2)) && b(3) == 0))) {
    return 'L';
  }
  if (b(0) == 0 && is_ascii_text(b(1)) &&
      (text.size() == 2 || (b(2) == 0 && is_ascii_text(b(3))))) {
    return 'B';
  }
  return 0;
}

void append_utf8(std::string& out, unsigned long c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 text from start on as UTF-8: pairs joined, an unpaired surrogate
// U+FFFD, a NUL dropped, an odd last byte no character.
std::string utf16_to_utf8(std::string_view text, std::size_t start, bool little) {
  std::vector<unsigned long> units;
  for (std::size_t i = start; i + 1 < text.size(); i += 2) {
    const unsigned long first = static_cast<unsigned char>(text[i]);
    const unsigned long second = static_cast<unsigned char>(text[i + 1]);
    units.push_back(little ? first | second << 8 : first << 8 | second);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    unsigned long c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c != 0) append_utf8(out, c);
  }
  return out;
}

// Whether every word of text, NULs dropped, is UTF-8.
bool every_word_is_utf8(std::string_view text) {
  std::string bytes;
  for (char c : text) {
    if (c != '\0') bytes += c;
  }
  utf8_check check;
  for (char c : bytes) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      check_utf8_end(check);
    } else {
      check_utf8_byte(check, static_cast<unsigned char>(c));
    }
  }
  check_utf8_end(check);
  return check.valid;
}

bool same(const run_result& a, const run_result& b) {
  return a.status == b.status && a.dialogue == b.dialogue && a.wrote_file == b.wrote_file &&
         a.file == b.file;
}

// The flags naming where findings go, which may hold relative paths.
constexpr std::string_view artifact_flags[] = {"-artifact_prefix=", "-exact_artifact_path="};

// The byte-order mark that input starts with, which decides how all of it is
// read: 0 for none, 8 for UTF-8, 16 for UTF-16.
int mark_of(std::string_view text) {
  if (starts_with(text, "\xEF\xBB\xBF")) return 8;
  if (starts_with(text, "\xFF\xFE") || starts_with(text, "\xFE\xFF")) return 16;
  return 0;
}

}  // namespace

// A crash inside a run happens in the scratch folder, so a finding saved by a
// relative path would land there, out of sight: findings go by absolute paths
// to the folder the fuzzer was started in, by default as well, which is where
// libFuzzer puts them.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  make_scratch_folder();
  char* start = getcwd(nullptr, 0);
  if (start == nullptr) finding("cannot name the start folder");
  const std::string start_folder = std::string(start) + "/";
  std::free(start);

  // Kept for the whole run: libFuzzer parses, and -jobs passes on, these.
  static std::vector<std::string> args(*argv, *argv + *argc);
  bool has_prefix = false;
  for (std::size_t i = 1; i < args.size() && args[i] != "-ignore_remaining_args=1"; ++i) {
    for (std::string_view flag : artifact_flags) {
      if (!starts_with(args[i], flag)) continue;
      if (flag == artifact_flags[0]) has_prefix = true;
      if (args[i].size() == flag.size() || args[i][flag.size()] != '/') {
        args[i].insert(flag.size(), start_folder);
      }
    }
  }
  if (!has_prefix) args.insert(args.begin() + 1, std::string(artifact_flags[0]) + start_folder);

  static std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = pointers.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const run_result as_given = run_once(input);
  check_fields(as_given);
  check_file(as_given);
  // However the reads cut the input, it says the same.
  if (!same(run_once(input, nullptr, false), as_given))
    finding("the reads' sizes changed the result");

  // UTF-16 means what the same text typed in UTF-8 means. A mark within
  // that text, at its start once retyped, would be skipped there.
  std::size_t start;
  const char form = utf16_form(input, &start);
  if (form != 0) {
    const std::string words = retyped(utf16_to_utf8(input, start, form == 'L'));
    if (mark_of(words) == 8) return 0;
    if (!same(run_once(words), as_given)) finding("UTF-16 read otherwise than as UTF-8");
    return 0;
  }
  // Whitespace before a mark makes it part of the first answer, and the
  // first bytes with a NUL among them tell UTF-16 or a refusal: retyping
  // such input changes what it says.
  const std::string words = retyped(input);
  const auto has_nul_at_start = [](std::string_view text) {
    return text.substr(0, 4).find('\0') != std::string_view::npos;
  };
  if (mark_of(words) != mark_of(input) || has_nul_at_start(input) || has_nul_at_start(words)) {
    return 0;
  }
  if (!same(run_once(words), as_given)) finding("the layout of whitespace changed the result");

  // With code pages the form is settled on every answer: input that is all
  // UTF-8 is read as without them, and the layout changes nothing.
  const run_result with_pages = run_once(input, &stand_in_pages);
  check_fields(with_pages);
  check_file(with_pages);
  if (every_word_is_utf8(input) && !same(with_pages, as_given)) {
    finding("UTF-8 read in a code page");
  }
  if (!same(run_once(words, &stand_in_pages), with_pages)) {
    finding("the layout of whitespace changed the settled form");
  }
  return 0;
}
