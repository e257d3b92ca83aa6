// Path joining and cleaning with the platform's usual rules.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// The shortest path equivalent to p by purely lexical processing: repeated
// separators become one, "." elements go, an element followed by ".." goes
// with it ("/.." stays "/"), and an empty result is ".".
std::string CleanPath(std::string_view p);

// parent and name with one separator between them, cleaned.
std::string JoinPath(std::string_view parent, std::string_view name);

}  // namespace vorn
