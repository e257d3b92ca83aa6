// A temporary folder tree for tests, removed when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vorn::cli::testing {

class TempTree {
 public:
  TempTree() {
    // mkdtemp replaces the X's in place, so it needs a writable string of its own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
  }
  ~TempTree() {
    // With an error code remove_all reports a failure there instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates missing parent folders first; a file already there is overwritten.
  void file(const std::string& rel, const std::string& content = "x") const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  void dir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }
  // The target is stored as given and need not exist; a relative one is resolved from the link's
  // own folder.
  void link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, path(rel));
  }

 private:
  std::string root_;
};

}  // namespace vorn::cli::testing
