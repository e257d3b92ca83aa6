// Paths: joining and cleaning them with the platform's usual rules, and
// finding where they lead once their links are resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

// The shortest path equivalent to p by purely lexical processing: repeated
// separators become one, "." elements go, an element followed by ".." goes
// with it ("/.." stays "/"), and an empty result is ".".
std::string CleanPath(std::string_view p);

// parent and name with one separator between them, cleaned.
std::string JoinPath(std::string_view parent, std::string_view name);

// The path of an entry below root, relative to root: root as it was given,
// entry as JoinPath made it from root. An entry not below root is returned
// as it is.
std::string RelativeTo(std::string_view root, std::string_view entry);

// The absolute path with every link resolved; empty when it cannot be had.
std::string RealPath(const std::string& p);

// Where p leads once every link in its existing part is resolved, as an
// absolute path; the part that does not exist yet is joined on as written.
// Empty when not even the current folder can be resolved.
std::string ResolvedPath(const std::string& p);

// "<path> is not a folder".
Error NotAFolder(std::string_view path);

// Creates dir and its missing parents; an error when one cannot be made or
// dir is in the end not a folder.
std::optional<Error> MakeDirs(const std::string& dir);

}  // namespace vorn
