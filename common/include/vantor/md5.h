#pragma once

#include <string>

namespace vantor {

// MD5 of a file's content into 16 bytes; 0 on success, below 0 on failure.
int md5sum(const std::string& path, unsigned char digest[16]);

}  // namespace vantor
