// The program version: the project's version and, for a build from a git checkout, its
// commit, as in "1.0.0 (commit 0123456789ab)". Shown by --version and in the first log line.
#pragma once

namespace kiv {

const char* VersionText();

}  // namespace kiv
