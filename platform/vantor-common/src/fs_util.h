// File helpers the library's own files share.
#pragma once

#include <cstddef>
#include <string>

namespace vantor::fs {

// The folder part of a path ("." when there is none).
std::string parent_of(const std::string& path);
// Creates the folder and its missing parents (mode 0755); throws std::runtime_error.
void make_dirs(const std::string& dir);
// Replaces the file with the bytes: temporary file in the same folder, fsync, rename.
// Throws std::runtime_error; the old content stays whole on failure.
void write_atomically(const std::string& path, const char* data, std::size_t size,
                      unsigned mode = 0644);

}  // namespace vantor::fs
