// The compression of a finished ascension's turn log, in steps that a kill,
// a power cut or a full disk can fall between without losing the log: the
// bzip2 file is written under a temporary name, checked, synced and renamed
// into place before the plain log goes. LogParser::compressOldLogs runs it
// for each earlier ascension after a login; a run finds what an interrupted
// one left and finishes it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace LogParser {

// The moments between the steps of one log's compression.
enum class CompressionStep {
    BeforeRename,   // the temporary file is written, checked and synced
    AfterRename,    // the compressed log is in place; its folder not yet synced
    BeforeRemoval,  // the folder is synced; the plain log is still there
};
using CompressionSteps = std::function<void(CompressionStep)>;

// compressOldLogs, told of each step as it is reached (`reached` may be empty).
void compressOldLogs(const std::string& character, long long current, const CompressionSteps& reached);

// The name the compressed log of `plain` is written under until it is renamed.
std::string compressionTemporary(const std::string& plain);
// Whether a file name of the turn-log folder is such a name: what a run that
// was killed while it wrote left behind.
bool isCompressionTemporary(std::string_view name);

}  // namespace LogParser
