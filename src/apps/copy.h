// Copying extracted AppImage trees: files keep exactly their permission bits,
// links keep their target text.
#pragma once

#include <string>

namespace zel::apps {

// Copies one regular file, making the target's parent (0755) when missing; the
// copy gets exactly mode & 0777 whatever the umask. "" or the first error.
std::string copyFile(const std::string& src, const std::string& dst, unsigned mode);

// Copies the tree under root into the existing directory dst, depth-first in
// lexical order, without following links. "" or the first error.
std::string copyDir(const std::string& root, const std::string& dst);

}  // namespace zel::apps
