// The detailed turn logs after they are written: compression of the logs of
// finished ascensions with bzip2. The login handler starts compressOldLogs on
// a thread of its own after a successful login.
#pragma once

#include <string>

namespace LogParser {

// Compresses the character's plain logs of ascensions 1 to current-1 and
// removes each plain log once its compressed copy restores it exactly.
void compressOldLogs(const std::string& character, long long current);

// Whole-buffer bzip2 through the stream interface.
std::string bzip2Compress(const std::string& bytes);
std::string bzip2Decompress(const std::string& bytes);

}  // namespace LogParser
