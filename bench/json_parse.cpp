// How long the game's status takes to read as its text grows: a flat object
// of many members beside an array of the same length, at 0.5 MB and 2 MB,
// through the reader of the api.php answers. A reader linear in the text
// reads the object in about the time of the array, and four times the text
// in about four times the time (the growth column). Prints the best of the
// runs in milliseconds.
//
//   bench_json_parse [runs] [KB of the smaller text, 512; the larger is four times that]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "KoL/Api.h"

namespace {

// {"status":{...}} of members filling about `bytes`, each made by `member`.
std::string statusOf(std::size_t bytes, char open, char close, const std::function<std::string(int)>& member) {
    std::string text = "{\"status\":";
    text += open;
    for (int i = 0; text.size() < bytes; ++i) {
        if (i) text += ',';
        text += member(i);
    }
    text += close;
    return text + "}";
}

// The best of the runs: other work on the machine only ever adds to a run.
double bestMilliseconds(const std::string& text, int runs) {
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto value = KoL::Api::parseGameJson(text);
        double time = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!value.is_object()) throw std::runtime_error("the status did not read as an object");
        if (i == 0 || time < best) best = time;
    }
    return best;
}

struct Shape {
    const char* label;
    char open, close;
    std::function<std::string(int)> member;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
        std::size_t smallBytes = 1024 * static_cast<std::size_t>(argc > 2 ? std::max(1, std::atoi(argv[2])) : 512);
        const Shape shapes[] = {
            {"flat object", '{', '}', [](int i) { return "\"k" + std::to_string(i) + "\":" + std::to_string(i); }},
            {"array", '[', ']', [](int i) { return "\"k" + std::to_string(i) + "\"," + std::to_string(i); }},
            {"object of objects", '{', '}', [](int i) { return "\"k" + std::to_string(i) + "\":{}"; }},
            {"array of objects", '[', ']', [](int) { return std::string("{}"); }},
            {"Latin-1 object", '{', '}',
             [](int i) { return "\"\xE9" + std::to_string(i) + "\":\"\xFC" + std::to_string(i) + "\""; }},
        };
        std::printf("reading a status, best of %d runs (milliseconds)\n", runs);
        std::string smallLabel = std::to_string(smallBytes / 1024) + " KB";
        std::string largeLabel = std::to_string(4 * smallBytes / 1024) + " KB";
        std::printf("  %-18s %8s %8s %8s\n", "", smallLabel.c_str(), largeLabel.c_str(), "growth");
        std::vector<double> large;
        for (const auto& shape : shapes) {
            double small = bestMilliseconds(statusOf(smallBytes, shape.open, shape.close, shape.member), runs);
            large.push_back(bestMilliseconds(statusOf(4 * smallBytes, shape.open, shape.close, shape.member), runs));
            std::printf("  %-18s %8.1f %8.1f %8.2f\n", shape.label, small, large.back(), large.back() / small);
        }
        std::printf("at %s: flat object / array %.2f, object of objects / array of objects %.2f\n",
                    largeLabel.c_str(), large[0] / large[1], large[2] / large[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_json_parse: %s\n", e.what());
        return 1;
    }
}
