// The layers of src/, read from the includes: a module is a header with its
// source (and .inl) of the same path. Core/ knows no game and includes only
// Core/; KoL/ includes only KoL/ and Core/; Scripting/ only Scripting/ and
// Core/; no module includes, through others, a module that includes it; and
// nothing below the scripting host names one of its types. Beside them, the
// README's table of benchmarks names every program in bench/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::set<std::string>>;

std::string moduleOf(std::string path) {
    for (const char* ending : {".cpp", ".inl", ".h"})
        if (path.size() > std::string(ending).size() && path.ends_with(ending))
            return path.substr(0, path.size() - std::string(ending).size());
    return path;
}

std::string folderOf(const std::string& module) {
    auto slash = module.find('/');
    return slash == std::string::npos ? "" : module.substr(0, slash);
}

struct Source {
    std::string path;  // relative to src/
    std::vector<std::string> includes;
    std::vector<std::string> lines;
};

std::vector<Source> readSources(const fs::path& root) {
    std::vector<Source> sources;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string ext = entry.path().extension();
        if (ext != ".h" && ext != ".cpp" && ext != ".inl") continue;
        Source source{fs::relative(entry.path(), root).generic_string(), {}, {}};
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const std::string prefix = "#include \"";
            if (line.starts_with(prefix)) {
                auto end = line.find('"', prefix.size());
                source.includes.push_back(line.substr(prefix.size(), end - prefix.size()));
            }
            source.lines.push_back(line);
        }
        sources.push_back(std::move(source));
    }
    return sources;
}

Graph moduleGraph(const std::vector<Source>& sources) {
    Graph graph;
    for (const auto& source : sources) {
        std::string from = moduleOf(source.path);
        graph[from];
        for (const auto& include : source.includes)
            if (moduleOf(include) != from) graph[from].insert(moduleOf(include));
    }
    return graph;
}

// Every loop of the graph, each as the modules along it (the first again at
// the end).
std::vector<std::vector<std::string>> loops(const Graph& graph) {
    std::vector<std::vector<std::string>> found;
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    auto visit = [&](auto&& self, const std::string& module) -> void {
        state[module] = 1;
        path.push_back(module);
        auto it = graph.find(module);
        if (it != graph.end())
            for (const auto& next : it->second) {
                if (state[next] == 1) {
                    std::vector<std::string> loop(std::find(path.begin(), path.end(), next), path.end());
                    loop.push_back(next);
                    found.push_back(loop);
                } else if (state[next] == 0) {
                    self(self, next);
                }
            }
        path.pop_back();
        state[module] = 2;
    };
    for (const auto& [module, targets] : graph)
        if (state[module] == 0) visit(visit, module);
    return found;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

const fs::path sourceRoot = fs::path(TARNWICK_SOURCE_DIR) / "src";

}  // namespace

TEST(Layout, FindsLoopsAndLayerBreaksInASmallTree) {
    Graph tree = {{"A", {"B"}}, {"B", {"C"}}, {"C", {"A"}}, {"D", {"C"}}};
    auto found = loops(tree);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(joined(found[0], " -> "), "A -> B -> C -> A");
    EXPECT_TRUE(loops({{"A", {"B"}}, {"B", {}}, {"C", {"A", "B"}}}).empty());
    EXPECT_EQ(moduleOf("KoL/Util.inl"), "KoL/Util");
    EXPECT_EQ(folderOf("Core/Sync"), "Core");
    EXPECT_EQ(folderOf("proxy"), "");
}

TEST(Layout, NoModuleIncludesItselfThroughOthers) {
    auto found = loops(moduleGraph(readSources(sourceRoot)));
    std::vector<std::string> described;
    for (const auto& loop : found) described.push_back(joined(loop, " -> "));
    EXPECT_TRUE(found.empty()) << joined(described, "\n");
}

TEST(Layout, EachFloorIncludesOnlyItselfAndTheFloorsBelow) {
    // What each folder may include besides itself; folders not named here
    // stand above these three.
    const std::map<std::string, std::set<std::string>> below = {
        {"Core", {}},
        {"KoL", {"Core"}},
        {"Scripting", {"Core"}},
    };
    auto sources = readSources(sourceRoot);
    ASSERT_FALSE(sources.empty());
    for (const auto& source : sources) {
        std::string folder = folderOf(source.path);
        auto allowed = below.find(folder);
        if (allowed == below.end()) continue;
        for (const auto& include : source.includes) {
            std::string target = folderOf(include);
            EXPECT_TRUE(target == folder || allowed->second.count(target))
                << source.path << " includes " << include;
        }
    }
}

TEST(Layout, NothingBelowTheScriptingHostNamesItsTypes) {
    for (const auto& source : readSources(sourceRoot)) {
        std::string folder = folderOf(source.path);
        if (folder != "Core" && folder != "KoL" && folder != "Scripting") continue;
        for (std::size_t i = 0; i < source.lines.size(); ++i) {
            const std::string& line = source.lines[i];
            auto at = line.find("Lua::");
            bool named = at != std::string::npos && (at == 0 || !std::isalnum(static_cast<unsigned char>(line[at - 1])));
            EXPECT_FALSE(named) << source.path << ":" << i + 1 << ": " << line;
        }
    }
}

// The README's table of benchmarks names every program in bench/ and no
// other, each with a command that names it or the road script that runs it.
TEST(Layout, TheReadmeNamesEveryBenchmark) {
    std::set<std::string> programs, rows;
    for (const auto& entry : fs::directory_iterator(fs::path(TARNWICK_SOURCE_DIR) / "bench"))
        if (entry.path().extension() == ".cpp") programs.insert("bench_" + entry.path().stem().string());
    ASSERT_FALSE(programs.empty());
    std::ifstream readme(fs::path(TARNWICK_SOURCE_DIR) / "README.md");
    for (std::string line; std::getline(readme, line);) {
        const std::string start = "| `bench_";
        if (!line.starts_with(start)) continue;
        std::string name = line.substr(3, line.find('`', 3) - 3);
        rows.insert(name);
        std::string command = line.substr(line.rfind("| ", line.size() - 2));
        EXPECT_TRUE(command.find(name) != std::string::npos || command.find("bench/road/run.sh") != std::string::npos)
            << line;
    }
    EXPECT_EQ(rows, programs);
}

// Every thread-local of src/ is named in the concurrency block at the top of
// Runtime.h, where each says why it is one and that it is plain: a reader
// finds there all the state that belongs to a thread.
TEST(Layout, TheConcurrencyBlockNamesEveryThreadLocal) {
    std::string block;
    std::ifstream runtime(sourceRoot / "TarnwickServer/Runtime.h");
    for (std::string line; std::getline(runtime, line) && line.starts_with("//");) block += line.substr(2) + "\n";
    ASSERT_FALSE(block.empty());
    std::size_t found = 0;
    for (const auto& source : readSources(sourceRoot))
        for (std::size_t i = 0; i < source.lines.size(); ++i) {
            const std::string& line = source.lines[i];
            auto at = line.find("thread_local ");
            if (at == std::string::npos || line.find("//") < at) continue;
            // The name stands before the initialiser or the semicolon.
            auto end = line.find_first_of("={;", at);
            ASSERT_NE(end, std::string::npos) << source.path << ":" << i + 1;
            std::string declared = line.substr(at, end - at);
            while (!declared.empty() && declared.back() == ' ') declared.pop_back();
            std::string name = declared.substr(declared.find_last_of(" *&") + 1);
            ++found;
            EXPECT_NE(block.find("`" + name + "`"), std::string::npos) << source.path << ":" << i + 1 << ": " << name;
        }
    EXPECT_GT(found, 0u);
}
