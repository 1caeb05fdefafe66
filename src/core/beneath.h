// Opening paths inside a tree that other processes can write (the apps root, an
// app's directory, the client share): symbolic links are followed only while
// the path stays inside the tree, so no request can read, write, chmod or
// delete a file elsewhere through a planted link.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string_view>

#include "core/files.h"

namespace zel {

namespace beneath {

// Opens rel, a relative path, beneath the directory open as dir: links inside
// are followed, but ".." above dir, an absolute link, or a link that leads out
// of dir fails with EXDEV; a link loop fails with ELOOP. flags and mode are
// open(2)'s (O_CLOEXEC is always added; O_NOFOLLOW refuses a trailing link with
// ELOOP). On failure the errno value.
//
// Uses openat2(RESOLVE_BENEATH); where the kernel or a sandbox lacks it, the
// same rule is applied by openByWalk.
std::expected<Fd, int> open(int dir, std::string_view rel, int flags, mode_t mode = 0);

// The user-space walk behind open(): one component at a time from dir, every
// link read and its text walked in turn. Public so that both ways are tested.
std::expected<Fd, int> openByWalk(int dir, std::string_view rel, int flags, mode_t mode = 0);

// True when the directory open as fd lies strictly beneath the directory open
// as dir (found by walking up from fd through "..").
bool liesBeneath(int fd, int dir);

// Opens the directory rel of dir following links wherever they are written to
// lead (an absolute link into the tree is fine), then requires the directory
// it lands on to lie strictly beneath dir: EXDEV otherwise. An O_PATH
// descriptor, good as the dir of the calls above.
std::expected<Fd, int> openDirLanding(int dir, std::string_view rel);

}  // namespace beneath
}  // namespace zel
