#include "LogParser/LogStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Core/Errors.h"

namespace LogParser {

namespace {

// Large enough that a read and a decompression step are few per megabyte,
// small enough to stay out of the way: lines are tens of kilobytes.
constexpr std::size_t lineBufferSize = 1 << 20;
constexpr std::size_t compressedChunkSize = 1 << 18;

}  // namespace

std::size_t TextBytes::read(char* into, std::size_t room) {
    std::size_t count = std::min(room, rest_.size());
    std::memcpy(into, rest_.data(), count);
    rest_.remove_prefix(count);
    return count;
}

std::size_t FileBytes::read(char* into, std::size_t room) {
    for (;;) {
        ssize_t n = ::read(file_.get(), into, room);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw KoL::IOError(failure_);
    }
}

Bzip2Bytes::Bzip2Bytes(ByteSource& compressed, std::string prefix)
    : compressed_(compressed), prefix_(std::move(prefix)), input_(compressedChunkSize) {
    int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK) throw KoL::IOError(prefix_ + "bzip2 decompress init failed (" + std::to_string(rc) + ")");
}

Bzip2Bytes::~Bzip2Bytes() { BZ2_bzDecompressEnd(&stream_); }

void Bzip2Bytes::fail(const std::string& what) { throw KoL::IOError(prefix_ + what); }

std::size_t Bzip2Bytes::read(char* into, std::size_t room) {
    if (streamEnded_) return 0;
    for (;;) {
        if (stream_.avail_in == 0 && !inputEnded_) {
            std::size_t count = compressed_.read(input_.data(), input_.size());
            inputEnded_ = count == 0;
            stream_.next_in = input_.data();
            stream_.avail_in = static_cast<unsigned>(count);
        }
        stream_.next_out = into;
        stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(room, 1u << 30));
        unsigned offered = stream_.avail_out;
        int rc = BZ2_bzDecompress(&stream_);
        if (rc != BZ_OK && rc != BZ_STREAM_END) fail("bzip2 decompress failed (" + std::to_string(rc) + ")");
        std::size_t produced = offered - stream_.avail_out;
        if (rc == BZ_STREAM_END) {
            streamEnded_ = true;
            return produced;
        }
        // Room left and no input left: the stream stops before its end. Asking
        // again would give nothing, for ever.
        if (stream_.avail_in == 0 && inputEnded_ && stream_.avail_out != 0) fail("bzip2 stream ends early");
        if (produced > 0) return produced;
    }
}

void drain(ByteSource& source) {
    std::vector<char> scratch(lineBufferSize);
    while (source.read(scratch.data(), scratch.size()) > 0) {
    }
}

LineStream::LineStream(ByteSource& source) : source_(source), buffer_(lineBufferSize) {}

// Moves the unread bytes to the front, makes room (a line longer than the
// buffer doubles it) and reads once; false at the end of the source.
bool LineStream::fill() {
    if (ended_) return false;
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    std::size_t count = source_.read(buffer_.data() + end_, buffer_.size() - end_);
    if (count == 0) ended_ = true;
    end_ += count;
    return count > 0;
}

std::optional<std::string_view> LineStream::next() {
    std::size_t searched = start_;  // no "\n" before this point
    for (;;) {
        const char* from = buffer_.data() + searched;
        if (const void* newline = std::memchr(from, '\n', end_ - searched)) {
            std::size_t at = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer_.data());
            std::string_view line(buffer_.data() + start_, at - start_);
            start_ = at + 1;
            return line;
        }
        std::size_t unread = end_ - start_;
        if (!fill()) break;
        searched = start_ + unread;
    }
    if (start_ == end_) return std::nullopt;
    std::string_view last(buffer_.data() + start_, end_ - start_);
    start_ = end_;
    withoutNewline_ = true;
    return last;
}

}  // namespace LogParser
