// What depends on the operating system and the application bundle: the
// platform word of the User-Agent, the start-up action of the main program,
// the local server's hook, and the atomic file write used for state files.
#pragma once

#include <string>

namespace Platform {

inline const std::string platformName = "macosx";

// Ignores SIGPIPE and makes the bundle's Resources folder (the executable's
// directory followed by "/../Resources") the working directory.
void platformStartup();

// Run by the local server once its socket listens; nothing to do here.
void platformServerHook();

// Replaces `target` in one step by the text and one newline, through a
// temporary file "temp-file<N>.tmp" (mode 0600) made in `directory`, which
// must be on the target's file system. Synced to disk before and after the
// rename, so a crash leaves the old or the new content, never a torn file.
void atomicWriteFile(const std::string& target, const std::string& directory, const std::string& text);

}  // namespace Platform
