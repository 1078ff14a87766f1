// Feeds arbitrary bytes to one whole run of the program, as its standard
// input, and checks what the run leaves: every asked text field terminated in
// its 32 bytes, no clients.txt or a well-formed one with a block per admin and
// the fixed groups, and the same file and dialogue as the same answers typed
// one per line. Runs in a scratch folder; the key wait is a no-op because the
// input is not a terminal.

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

void remove_scratch_folder() {
  std::remove("clients.txt");
  if (scratch != nullptr) rmdir(scratch);
}

// A folder of our own, on tmpfs where there is one: every run syncs its file.
void enter_scratch_folder() {
  scratch = mkdtemp(scratch_folder);
  if (scratch == nullptr) scratch = mkdtemp(scratch_fallback);
  if (scratch == nullptr || chdir(scratch) != 0) finding("no scratch folder");
  std::atexit(remove_scratch_folder);
}

std::string read_file(const char* name, bool* exists) {
  std::ifstream in(name, std::ios::binary);
  *exists = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

run_result run_once(std::string_view input) {
  static std::FILE* discard = std::fopen("/dev/null", "w");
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
  console con = {in, out, discard, false};
  result.status = run_program(con, result.admins);
  std::fclose(in);
  std::fclose(out);
  result.dialogue.assign(dialogue, dialogue_size);
  std::free(dialogue);
  result.file = read_file("clients.txt", &result.wrote_file);
  temporary_name temporary;
  name_temporary("clients.txt", static_cast<unsigned long>(getpid()), 0, temporary);
  if (access(temporary, F_OK) == 0) finding("a temporary file was left behind");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (enter_scratch_folder(), true);
  static_cast<void>(ready);
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const run_result as_given = run_once(input);
  check_fields(as_given);
  check_file(as_given);

  const run_result one_per_line = run_once(retyped(input));
  if (one_per_line.status != as_given.status || one_per_line.dialogue != as_given.dialogue ||
      one_per_line.wrote_file != as_given.wrote_file || one_per_line.file != as_given.file) {
    finding("the layout of whitespace changed the result");
  }
  return 0;
}
