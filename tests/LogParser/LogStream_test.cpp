/*
 * Checks line cutting, bzip2 decoding and file reading over byte sources, without a log on disk.
 * An in-memory source hands out text in small pieces; a line stream or a decompressor pulls from
 * it, and the result is compared with the whole text. The source also records its calls and its
 * position, which shows when a reader asks again or reads too far.
 */
#include "LogParser/LogStream.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Errors.h"

using namespace LogParser;

namespace {

// A text handed out at most `piece` bytes a read, counting the reads, so a
// line or a compressed block always arrives cut up.
class PieceBytes : public ByteSource {
public:
    PieceBytes(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
    std::size_t read(char* into, std::size_t room) override {
        ++reads;
        // The smallest of three limits: with 5 bytes left, a piece of 3 and room for 777, reads
        // give 3, then 2, then 0. Zero is the end. at_ never passes the size, so the subtraction
        // cannot wrap.
        std::size_t count = std::min({room, piece_, text_.size() - at_});
        std::memcpy(into, text_.data() + at_, count);
        at_ += count;
        return count;
    }
    std::size_t consumed() const { return at_; }
    // Counts calls that return 0 too, so asking again after the end shows.
    int reads = 0;

private:
    std::string text_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

std::vector<std::string> linesOf(ByteSource& source) {
    LineStream stream(source);
    std::vector<std::string> lines;
    while (auto line = stream.next()) lines.emplace_back(*line);
    return lines;
}

std::string compressed(const std::string& text) {
    // Room for bzip2's worst case, a little over the input's size: 8 bytes of text get 8 + 0 +
    // 1024 = 1032.
    std::vector<char> out(text.size() + text.size() / 100 + 1024);
    // Goes in as the capacity and comes back as the compressed length.
    unsigned size = static_cast<unsigned>(out.size());
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(text.data()),
                                      static_cast<unsigned>(text.size()), 9, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    return std::string(out.data(), size);
}

std::string readAll(ByteSource& source) {
    std::string all;
    char buffer[777];
    while (std::size_t n = source.read(buffer, sizeof buffer)) all.append(buffer, n);
    return all;
}

}  // namespace

TEST(LineStream, CutsAtEveryNewlineWhateverTheReadsGive) {
    const std::string longLine(2'500'000, 'x');  // past the buffer, which must grow
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    // The case with a zero byte gives its lengths, as a bare literal would stop there: its 6 bytes
    // become a line of 4, carriage return kept, and a line of 1.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"one line without its newline", "abc", {"abc"}},
        {"a final newline starts no line", "abc\n", {"abc"}},
        {"empty lines kept", "\n\na\n\n", {"", "", "a", ""}},
        {"last line without its newline", "a\nb\nc", {"a", "b", "c"}},
        {"bytes as they are", std::string("a\0b\r\n\xff", 6), {std::string("a\0b\r", 4), "\xff"}},
        {"a line longer than the buffer", "a\n" + longLine + "\nz", {"a", longLine, "z"}},
    };
    for (const auto& c : cases)
        for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(1) << 20}) {
            if (piece == 1 && c.text.size() > 100000) continue;  // a byte a read: slow, and no new case
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            PieceBytes source(c.text, piece);
            EXPECT_EQ(linesOf(source), c.lines);
        }
}

TEST(LineStream, AnEndedSourceIsNotAskedAgain) {
    PieceBytes source("a\nb", 100);
    LineStream stream(source);
    while (stream.next()) {
    }
    // Taken once the stream has ended, so the two calls below must leave it unchanged.
    int reads = source.reads;
    EXPECT_FALSE(stream.next());
    EXPECT_FALSE(stream.next());
    EXPECT_EQ(source.reads, reads);
}

TEST(Bzip2Bytes, GivesBackTheTextFromACompressedStreamReadInPieces) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "[" + std::to_string(i) + "] line of a turn log\n";
    PieceBytes source(compressed(text), 1000);
    Bzip2Bytes bytes(source);
    EXPECT_EQ(readAll(bytes), text);
    // After the end, a read with no room returns 0 and must not touch the null pointer.
    EXPECT_EQ(bytes.read(nullptr, 0), 0u);
}

TEST(Bzip2Bytes, ReadsNothingPastTheEndOfItsStream) {
    std::string stream = compressed("one\ntwo\n");
    PieceBytes source(stream + "trailing bytes that belong to nobody", 4);
    Bzip2Bytes bytes(source);
    EXPECT_EQ(readAll(bytes), "one\ntwo\n");
    // The end shows only in the piece that holds it, so up to one piece of 4 bytes may be taken
    // beyond the stream.
    EXPECT_LE(source.consumed(), stream.size() + 4);
}

TEST(Bzip2Bytes, ADamagedOrCutStreamFailsWithItsPrefix) {
    std::string text(100000, 'q');
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    std::string whole = compressed(text);
    std::string flipped = whole;
    // XOR with a nonzero value always changes the byte, so this copy surely differs from the whole
    // stream.
    flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x55);
    struct Case {
        const char* name;
        std::string bytes;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"cut in half", whole.substr(0, whole.size() / 2), "log.bz2: bzip2 stream ends early"},
        {"empty", "", "log.bz2: bzip2 stream ends early"},
        {"not bzip2 at all", "plain text, no stream", "log.bz2: bzip2 decompress failed"},
        {"a byte changed", flipped, "log.bz2: bzip2 decompress failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PieceBytes source(c.bytes, 4096);
        Bzip2Bytes bytes(source, "log.bz2: ");
        try {
            drain(bytes);
            ADD_FAILURE() << "read without a failure";
        } catch (const KoL::IOError& e) {
            // Searching backwards from position 0 matches only at the start, so the message must
            // begin with the prefix and may go on after it.
            EXPECT_EQ(std::string(e.what()).rfind(c.failure, 0), 0u) << e.what();
        }
    }
}

TEST(FileBytes, AFailedReadIsAnIOErrorWithItsText) {
    // A directory opens for reading, but reading it fails, which gives a read error without a
    // faulty disk.
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FileBytes bytes(fd, "cannot read the log");
    char buffer[16];
    try {
        bytes.read(buffer, sizeof buffer);
        ADD_FAILURE() << "a directory read as a file";
    } catch (const KoL::IOError& e) {
        EXPECT_STREQ(e.what(), "cannot read the log");
    }
}
