// Feeds arbitrary bytes to one whole run of the program, as its standard
// input, and checks what the run leaves: every asked text field terminated in
// its 32 bytes, no clients.txt or a well-formed one without a backslash, with
// a block per admin and the fixed groups, and the same file and dialogue as
// the same answers typed one per line (where the whitespace bytes are the
// answers' own: not in UTF-16). Each run happens in a scratch folder;
// the key wait is a no-op because the input is not a terminal.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "interview/program_run.h"
#include "keyvalues_reader.h"
#include "platform/temporary_name.h"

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

void enter(int folder_fd) {
  if (fchdir(folder_fd) != 0) finding("cannot change folder");
}

std::string read_file(const char* name, bool* exists) {
  std::ifstream in(name, std::ios::binary);
  *exists = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

run_result run_once(std::string_view input) {
  static std::FILE* discard = std::fopen("/dev/null", "w");
  enter(scratch_fd);
  std::remove("clients.txt");
  // fmemopen refuses an empty buffer; /dev/null is an empty input too.
  std::FILE* in = input.empty() ? std::fopen("/dev/null", "r")
                                : fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  char* dialogue = nullptr;
  std::size_t dialogue_size = 0;
  std::FILE* out = open_memstream(&dialogue, &dialogue_size);
  if (in == nullptr || out == nullptr || discard == nullptr) finding("cannot open streams");

  run_result result;
  // A pattern with no terminator in it, so that an unterminated field shows.
  std::memset(&result.admins, 0xA5, sizeof result.admins);
  console con = {in, out, discard, false, 0};
  result.status = run_program(con, result.admins);
  std::fclose(in);
  std::fclose(out);
  result.dialogue.assign(dialogue, dialogue_size);
  std::free(dialogue);
  result.file = read_file("clients.txt", &result.wrote_file);
  temporary_name temporary;
  name_temporary("clients.txt", static_cast<unsigned long>(getpid()), 0, temporary);
  const bool left_temporary = access(temporary, F_OK) == 0;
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
    if (entry.id_kind == by_steam_id && !terminated(entry.steam_id)) finding("steam id");
    if (entry.id_kind == by_ip_address && !terminated(entry.ip_address)) finding("ip address");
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

// The flags naming where findings go, which may hold relative paths.
constexpr std::string_view artifact_flags[] = {"-artifact_prefix=", "-exact_artifact_path="};

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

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

  // In UTF-16 a byte that looks like whitespace is half a character, and
  // whitespace before a mark makes it part of the first answer: retyping
  // such input changes what it says.
  const std::string words = retyped(input);
  if (mark_of(input) == 16 || mark_of(words) != mark_of(input)) return 0;
  const run_result one_per_line = run_once(words);
  if (one_per_line.status != as_given.status || one_per_line.dialogue != as_given.dialogue ||
      one_per_line.wrote_file != as_given.wrote_file || one_per_line.file != as_given.file) {
    finding("the layout of whitespace changed the result");
  }
  return 0;
}
