#pragma once
// Evaluation of the path expressions that end a pattern ('${expr:*.txt}', '${expr:**}').
#include <string>
#include <vector>

namespace bw::bm::zep {

// The regular files that `expression` (the text after "expr:") selects in `folder`, as paths relative
// to it with "/" separators, in the order the file system lists them:
//   "*" / "*.ext"    the folder's own entries;
//   "**" / "**.ext"  every entry below it (links to folders are not descended into).
// The extension compares with the last "." of the name on, ignoring case. A folder that does not
// exist gives nothing; one that cannot be listed throws the file-system error.
// Throws std::runtime_error "Unknown expression: " + expression for any other expression.
std::vector<std::string> expandPathExpression(const std::string& expression, const std::string& folder);

}  // namespace bw::bm::zep
