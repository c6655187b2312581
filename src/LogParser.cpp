#include "LogParser.h"

#include <bzlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KoL/Errors.h"
#include "KoL/Printed.h"
#include "KoL/Util.h"
#include "SessionState.h"

namespace LogParser {

namespace {

bool fileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KoL::IOError("cannot open " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw KoL::IOError("cannot read " + path);
    return bytes.str();
}

// Turn logs hold the player's whole game: owner-only, like the plain logs.
void writeWholeFile(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw KoL::IOError("cannot create " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int saved = errno;
            ::close(fd);
            throw KoL::IOError("cannot write " + path + ": " + std::strerror(saved));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw KoL::IOError("cannot write " + path + ": " + std::strerror(errno));
}

// Two logins of one character in quick succession must not compress the same
// logs at once: one run per character at a time.
std::mutex& characterLock(const std::string& character) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& entry = locks[character];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

[[noreturn]] void bzipFailure(const char* what, int code) {
    throw KoL::IOError(std::string("bzip2 ") + what + " failed (" + std::to_string(code) + ")");
}

}  // namespace

std::string bzip2Compress(const std::string& bytes) {
    bz_stream stream{};
    int rc = BZ2_bzCompressInit(&stream, 9, 0, 0);
    if (rc != BZ_OK) bzipFailure("compress init", rc);
    std::string out;
    std::string buffer(1 << 16, '\0');
    stream.next_in = const_cast<char*>(bytes.data());
    stream.avail_in = static_cast<unsigned>(bytes.size());
    do {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<unsigned>(buffer.size());
        rc = BZ2_bzCompress(&stream, BZ_FINISH);
        if (rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
            BZ2_bzCompressEnd(&stream);
            bzipFailure("compress", rc);
        }
        out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (rc != BZ_STREAM_END);
    BZ2_bzCompressEnd(&stream);
    return out;
}

std::string bzip2Decompress(const std::string& bytes) {
    bz_stream stream{};
    int rc = BZ2_bzDecompressInit(&stream, 0, 0);
    if (rc != BZ_OK) bzipFailure("decompress init", rc);
    std::string out;
    std::string buffer(1 << 16, '\0');
    stream.next_in = const_cast<char*>(bytes.data());
    stream.avail_in = static_cast<unsigned>(bytes.size());
    for (;;) {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<unsigned>(buffer.size());
        rc = BZ2_bzDecompress(&stream);
        if (rc != BZ_OK && rc != BZ_STREAM_END) {
            BZ2_bzDecompressEnd(&stream);
            bzipFailure("decompress", rc);
        }
        out.append(buffer.data(), buffer.size() - stream.avail_out);
        if (rc == BZ_STREAM_END) break;
        if (stream.avail_in == 0 && stream.avail_out != 0) {
            BZ2_bzDecompressEnd(&stream);
            throw KoL::IOError("bzip2 stream ends early");
        }
    }
    BZ2_bzDecompressEnd(&stream);
    return out;
}

void compressOldLogs(const std::string& character, long long current) {
    State::checkFileNamePart(character, "character name");
    std::lock_guard lock(characterLock(character));
    for (long long k = 1; k < current; ++k) {
        std::string plain = KoL::Util::dataFilePath("detailed log", character + "-" + std::to_string(k) + "-detailed.txt");
        if (!fileExists(plain)) continue;
        std::string compressed = plain + ".bz2";
        if (fileExists(compressed)) {
            std::cout << "Error: " << KoL::Printed::show(compressed) << " already exists." << std::endl;
            continue;
        }
        std::cout << "compressing " << plain << std::endl;
        writeWholeFile(compressed, bzip2Compress(readWholeFile(plain)));
        std::cout << "compressed " << plain << std::endl;
        std::string original = readWholeFile(plain);
        if (bzip2Decompress(readWholeFile(compressed)) == original) {
            std::cout << "compression ok, removing file " << plain << std::endl;
            if (std::remove(plain.c_str()) != 0) throw KoL::IOError("cannot remove " + plain);
        } else {
            std::cout << "Error: compressed file is different from the original." << std::endl;
        }
    }
}

}  // namespace LogParser
