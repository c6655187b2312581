// A turn log read as a stream of lines through one buffer, from a plain file,
// from a bzip2 file decompressed piece by piece, or from a text in memory, so
// that a log of any size is summarised in the memory of its longest line.
// LogParser's summary and log pages read logs through here.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform.h"

namespace LogParser {

// Bytes from somewhere, a piece at a time.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `room` bytes into `into`; 0 only at the end. Fails with an IOError.
    virtual std::size_t read(char* into, std::size_t room) = 0;
};

// The bytes of a text in memory (the text must outlive the source).
class TextBytes : public ByteSource {
public:
    explicit TextBytes(std::string_view text) : rest_(text) {}
    std::size_t read(char* into, std::size_t room) override;

private:
    std::string_view rest_;
};

// The bytes of an open file; a failed read is an IOError with `failure` as
// its text.
class FileBytes : public ByteSource {
public:
    FileBytes(int fd, std::string failure) : file_(fd), failure_(std::move(failure)) {}
    std::size_t read(char* into, std::size_t room) override;

private:
    Platform::FileDescriptor file_;
    std::string failure_;
};

// The decompression of the one bzip2 stream that `compressed` begins with;
// bytes after its end are never read. A damaged or cut stream is an IOError
// whose text is `prefix` followed by what went wrong.
class Bzip2Bytes : public ByteSource {
public:
    Bzip2Bytes(ByteSource& compressed, std::string prefix = "");
    ~Bzip2Bytes() override;
    Bzip2Bytes(const Bzip2Bytes&) = delete;
    Bzip2Bytes& operator=(const Bzip2Bytes&) = delete;

    std::size_t read(char* into, std::size_t room) override;

private:
    [[noreturn]] void fail(const std::string& what);

    ByteSource& compressed_;
    std::string prefix_;
    bz_stream stream_{};
    std::vector<char> input_;
    bool inputEnded_ = false;
    bool streamEnded_ = false;
};

// Reads everything that is left, for a source whose faults show only at its
// end (a bzip2 stream checks its data block by block and as a whole).
void drain(ByteSource& source);

// The lines of a source, cut at every "\n"; a non-empty rest after the last
// "\n" is a last line. The buffer holds at least the current line whole.
class LineStream {
public:
    explicit LineStream(ByteSource& source);
    // The next line, without its "\n", valid until the next call.
    std::optional<std::string_view> next();
    // Whether the line last given ended the source without a "\n": the line
    // a crash or a full disk leaves half written.
    bool lastWithoutNewline() const { return withoutNewline_; }

private:
    bool fill();

    ByteSource& source_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;  // the unread bytes are buffer_[start_, end_)
    std::size_t end_ = 0;
    bool ended_ = false;
    bool withoutNewline_ = false;
};

}  // namespace LogParser
