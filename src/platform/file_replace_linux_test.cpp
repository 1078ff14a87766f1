#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_replace.h"

namespace {

namespace fs = std::filesystem;

// What a tree holds at one path, seen without following any link.
struct entry {
  char kind;  // 'f' a regular file, 'd' a folder, 'l' a link
  dev_t device;
  ino_t inode;
  std::string content;  // a file's bytes, a link's target
};

bool operator==(const entry& a, const entry& b) {
  return a.kind == b.kind && a.content == b.content && a.device == b.device && a.inode == b.inode;
}

void PrintTo(const entry& seen, std::ostream* out) {
  *out << seen.kind << " " << seen.inode << " \"" << seen.content << "\"";
}

using snapshot = std::map<std::string, entry>;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

snapshot take_snapshot(const fs::path& root) {
  snapshot seen;
  for (const fs::directory_entry& found : fs::recursive_directory_iterator(root)) {
    struct stat facts;
    EXPECT_EQ(0, lstat(found.path().c_str(), &facts)) << found.path();
    entry now{'?', facts.st_dev, facts.st_ino, {}};
    if (S_ISREG(facts.st_mode)) {
      now.kind = 'f';
      now.content = read_all(found.path());
    } else if (S_ISDIR(facts.st_mode)) {
      now.kind = 'd';
    } else if (S_ISLNK(facts.st_mode)) {
      now.kind = 'l';
      now.content = fs::read_symlink(found.path()).string();
    }
    seen[found.path().lexically_relative(root).string()] = now;
  }
  return seen;
}

// Where the kernel itself opens name to be written, as a shell's ">" would
// (without truncating it): the path it reaches and whether it made the file
// there, or the error. A file it made is removed again, leaving the tree as
// it was.
struct kernel_way {
  int error = 0;
  std::string path;
  bool made = false;
};

kernel_way open_as_the_kernel(const fs::path& root, const char* name) {
  kernel_way way;
  struct stat before;
  const bool existed = stat(name, &before) == 0;
  const int fd = open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    way.error = errno;
    return way;
  }
  char at[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(self.c_str(), at, sizeof at - 1);
  close(fd);
  EXPECT_GT(length, 0);
  at[length > 0 ? length : 0] = '\0';
  way.path = fs::path(at).lexically_relative(root).string();
  way.made = !existed;
  if (way.made) {
    EXPECT_EQ(0, unlink(at)) << at;
  }
  return way;
}

// A random tree of folders, files and links of this user, with clients.txt a
// link at its top. The links' targets are named in every way a path can be
// written: from the top or from the link's folder, through folder links,
// with "./", "//", ".." and trailing slashes.
class tree_maker {
 public:
  tree_maker(const fs::path& root, unsigned seed) : root_(root), random_(seed) {}

  void make() {
    folders_ = {""};
    const int folder_count = pick(1, 4);
    for (int n = 0; n < folder_count; ++n) {
      const std::string parent = any(folders_);
      const std::string folder = join(parent, std::string(1, static_cast<char>('a' + n)));
      fs::create_directory(root_ / folder);
      folders_.push_back(folder);
    }
    const int file_count = pick(1, 3);
    for (int n = 0; n < file_count; ++n) {
      const std::string file = join(any(folders_), "f" + std::to_string(n));
      std::ofstream(root_ / file, std::ios::binary) << "the old list at " << file << "\n";
      files_.push_back(file);
    }
    const int link_count = pick(1, 5);
    for (int n = 0; n < link_count; ++n) {
      const std::string folder = any(folders_);
      const std::string link = join(folder, "l" + std::to_string(n));
      const int kind = pick(0, 9);
      std::string target;
      if (kind < 4) {
        // A folder link, often written with its trailing slash.
        const std::string to = any(folders_);
        target = way(folder, to, false);
        if (chance(40)) target += chance(50) ? "/" : "//";
        folder_links_.push_back({link, to});
      } else if (kind < 8) {
        target = way(folder, any(files_), true);
      } else if (kind < 9 && !links_.empty()) {
        target = way(folder, any(links_), true);
      } else {
        target = way(folder, join(any(folders_), "missing"), true);
      }
      make_link(target, link);
      links_.push_back(link);
    }
    make_link(clients_target(), "clients.txt");
  }

 private:
  struct folder_link {
    std::string path;
    std::string to;
  };

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  const std::string& any(const std::vector<std::string>& from) {
    return from[static_cast<std::size_t>(pick(0, static_cast<int>(from.size()) - 1))];
  }

  static std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }

  static std::vector<std::string> names_of(const std::string& path) {
    std::vector<std::string> names;
    std::stringstream in(path);
    std::string name;
    while (std::getline(in, name, '/')) {
      if (!name.empty()) names.push_back(name);
    }
    return names;
  }

  void make_link(const std::string& target, const std::string& link) {
    ASSERT_EQ(0, symlink(target.c_str(), (root_ / link).c_str())) << link << " -> " << target;
  }

  // The names that lead from the top to path, one of its folders taken
  // through a folder link to it where there is one.
  std::vector<std::string> route(const std::string& path) {
    std::vector<std::string> names = names_of(path);
    if (folder_links_.empty() || !chance(50)) return names;
    const folder_link& through = folder_links_[static_cast<std::size_t>(
        pick(0, static_cast<int>(folder_links_.size()) - 1))];
    const std::vector<std::string> to = names_of(through.to);
    if (to.size() > names.size() || !std::equal(to.begin(), to.end(), names.begin())) return names;
    std::vector<std::string> via = names_of(through.path);
    via.insert(via.end(), names.begin() + static_cast<std::ptrdiff_t>(to.size()), names.end());
    return via;
  }

  // A path from folder from to path, as a link there would name it.
  std::string way(const std::string& from, const std::string& path, bool to_a_file) {
    std::vector<std::string> names = route(path);
    std::string written;
    if (chance(30)) {
      written = root_.string();
    } else {
      for (std::size_t up = names_of(from).size(); up > 0; --up) written += "../";
      if (written.empty() || chance(20)) written = "./" + written;
    }
    for (std::size_t n = 0; n < names.size(); ++n) {
      if (!written.empty() && written.back() != '/') written += chance(15) ? "//" : "/";
      if (chance(10)) written += "./";
      // A way into a folder and back out of it, which ".." after a folder
      // link takes out of the folder it leads to.
      if (chance(8) && folders_.size() > 1) {
        const std::string& into = any(folders_);
        if (!into.empty()) written += names_of(into).back() + "/../";
      }
      if (chance(5)) written += ".//";
      // ".." after a folder link leaves the folder it leads to, not the
      // link's.
      if (chance(6) && !folder_links_.empty()) {
        written += names_of(folder_links_.front().path).back() + "/../";
      }
      written += names[n];
    }
    if (written.empty()) written = ".";
    if (!to_a_file && chance(10)) written += "/.";
    if (to_a_file && chance(4)) written += "/";
    return written;
  }

  // The way of clients.txt: mostly to a file or a link, sometimes through a
  // folder link that the rest of the way is joined to, sometimes to a
  // folder.
  std::string clients_target() {
    const int kind = pick(0, 9);
    if (kind < 3 && !folder_links_.empty()) {
      const folder_link& through = folder_links_[static_cast<std::size_t>(
          pick(0, static_cast<int>(folder_links_.size()) - 1))];
      const std::string name = chance(70) ? "f" + std::to_string(pick(0, 2)) : "new.txt";
      return way("", through.path, false) + (chance(30) ? "//" : "/") + name;
    }
    if (kind < 6) return way("", any(files_), true);
    if (kind < 8) return way("", any(links_), true);
    if (kind < 9) return way("", join(any(folders_), "new.txt"), true);
    return way("", any(folders_), false) + (chance(50) ? "/" : "");
  }

  fs::path root_;
  std::mt19937 random_;
  std::vector<std::string> folders_;
  std::vector<std::string> files_;
  std::vector<std::string> links_;
  std::vector<folder_link> folder_links_;
};

class working_folder {
 public:
  working_folder() {
    char pattern[] = "/tmp/dornavel-links-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(nullptr, made);
    path_ = fs::canonical(made);
    before_ = fs::current_path();
  }
  ~working_folder() {
    fs::current_path(before_);
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  fs::path before_;
};

// Every tree: the file the run wrote is the one that the kernel opens by the
// name, every link is left as it was, and nothing else changes; where the
// kernel could not open the name to write it, the run fails and the tree is
// as it was.
TEST(FileReplaceLinks, GeneratedTreesAreWrittenWhereTheKernelOpensTheName) {
  constexpr unsigned trees = 400;
  const std::string_view text = "\"clients.txt\"\n{\n\t\"version\"\t\"1\"\n}\n// the new list\n";
  int followed = 0;
  int made = 0;
  int refused = 0;
  for (unsigned seed = 1; seed <= trees; ++seed) {
    working_folder folder;
    const fs::path tree = folder.path() / "t";
    fs::create_directory(tree);
    fs::current_path(tree);
    tree_maker(tree, seed).make();
    if (::testing::Test::HasFatalFailure()) return;
    // The folder around the tree too, which ".." after a link to the tree's
    // top reaches.
    const fs::path& around = folder.path();
    const snapshot before = take_snapshot(around);
    const kernel_way kernel = open_as_the_kernel(around, "clients.txt");
    ASSERT_EQ(before, take_snapshot(around)) << "seed " << seed;
    std::ostringstream shown;
    shown << "seed " << seed << ":";
    for (const auto& [path, seen] : before) {
      if (seen.kind == 'l') shown << " " << path << " -> " << seen.content << ";";
    }
    shown << " the kernel: " << (kernel.error != 0 ? std::strerror(kernel.error) : kernel.path);
    SCOPED_TRACE(shown.str());

    failure_reason why = "";
    const bool replaced = replace_file("clients.txt", text, why);
    const snapshot after = take_snapshot(around);
    if (kernel.error != 0) {
      ++refused;
      EXPECT_FALSE(replaced);
      EXPECT_EQ(before, after);
      continue;
    }
    EXPECT_TRUE(replaced) << why;
    kernel.made ? ++made : ++followed;
    // The file with the new list, found without following any link.
    std::vector<std::string> written;
    for (const auto& [path, seen] : after) {
      if (seen.kind == 'f' && seen.content == text) written.push_back(path);
    }
    struct stat opened;
    if (written.size() != 1 || stat("clients.txt", &opened) != 0) {
      ADD_FAILURE() << written.size() << " files with the new list";
      continue;
    }
    EXPECT_EQ(after.at(written[0]).device, opened.st_dev);
    EXPECT_EQ(after.at(written[0]).inode, opened.st_ino);
    EXPECT_EQ(kernel.path, written[0]);
    // Everything else as it was, links included.
    snapshot rest = after;
    rest.erase(written[0]);
    snapshot expected = before;
    expected.erase(kernel.path);
    EXPECT_EQ(expected, rest);
  }
  // The trees cover every outcome, each many times.
  EXPECT_GT(followed, 100);
  EXPECT_GT(made, 20);
  EXPECT_GT(refused, 20);
}

}  // namespace
