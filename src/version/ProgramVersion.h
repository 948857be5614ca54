#pragma once

#include <string>

namespace kvz {

// The line a program prints for --version: "<program> <version>", followed by " (git
// <description>)" when the build came from a git work tree, e.g. "mukvz-host 0.1.0 (git 253ecd3)".
// The version is the project's; the description is the one `git describe --always --dirty` gave at
// build time. Pure; callable from any thread; throws only std::bad_alloc.
std::string programVersion(const std::string& program);

// Its parts: the project's version ("0.1.0"), and the git description of the sources built
// ("253ecd3", "v0.1.0-3-g253ecd3-dirty"; empty outside a git work tree).
std::string projectVersion();
std::string buildCommit();

}  // namespace kvz
