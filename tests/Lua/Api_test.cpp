#include "Lua/Api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Lua.h"
#include "State.h"
#include "support/ScriptHost.h"

using KoL::Uri;
using Lua::ScriptFailure;
using TestSupport::ScriptRecord;
using TestSupport::ScriptWorkDir;
using TestSupport::uri;

namespace {

// Runs the source as automate.lua; its one result, or "FAILURE: " and the message.
std::string automate(const ScriptWorkDir& dir, const KoL::RefType& ref, const std::string& source,
                     const KoL::Params& params = {}) {
    dir.writeScript("automate.lua", source);
    auto r = Lua::runAutomateScript(ref, uri("/main.php"), uri("/main.php"), "page", params);
    if (auto* f = std::get_if<ScriptFailure>(&r)) return "FAILURE: " + f->message;
    return std::get<std::string>(r);
}

// A script that calls `call` in a protected call and shows what came back:
// "ok: " and the results joined by "|", or "error: " and the error text.
std::string protectedCall(const std::string& call) {
    return "local function pack(...) return select('#', ...), { ... } end\n"
           "local n, r = pack(pcall(function() return " + call +
           " end))\n"
           "if not r[1] then return 'error: ' .. tostring(r[2]) end\n"
           "local shown = {}\n"
           "for i = 2, n do shown[#shown + 1] = tostring(r[i]) end\n"
           "return 'ok: ' .. table.concat(shown, '|')";
}

// ---------------------------------------------------------------------------
// State functions

KoL::StateType sampleState() {
    KoL::StateType state;
    state.session = {{"character", "Tester"}};
    state.character = {{"name", "Tester"}};
    state.ascension = {{"path", "none"}};
    state.day = {{"fight.x", "1"}, {"fight.", "2"}, {"fights", "3"}, {"my.fight.x", "4"}, {"k", "v"}};
    return state;
}

TEST(StateFunctions, ReadAndWriteThroughStatesets) {
    ScriptWorkDir dir;
    struct Case {
        std::string call, shown;
    };
    const Case cases[] = {
        {"get_state('fight', 'x'), get_state('day', 'fight.x')", "ok: 1|1"},
        {"get_state('session', 'character'), get_state('character', 'name'), get_state('ascension', 'path')",
         "ok: Tester|Tester|none"},
        {"get_state('day', 'absent')", "ok: "},
        {"get_state('day', 'k', 'ignored')", "ok: v"},
        {"can_read_state('extra')", "ok: yes"},
        {"get_state('request', 'x')", "error: user error (cannot read stateset \"request\")"},
        {"get_state('Day', 'k')", "error: user error (cannot read stateset \"Day\")"},
        {"get_state(' day', 'k')", "error: user error (cannot read stateset \" day\")"},
        {"set_state('character', 'name', 'x')", "error: user error (cannot write to stateset \"character\")"},
        {"set_state('request', 'k', 'x')", "error: user error (cannot write to stateset \"request\")"},
        {"get_state('day')", "error: bad argument #2 to '?' (string expected, got no value)"},
        {"set_state('day', 'k', {})", "error: bad argument #3 to '?' (string expected, got table)"},
    };
    for (const auto& c : cases) {
        ScriptRecord record;
        record.parts.state->set(sampleState());
        EXPECT_EQ(automate(dir, record.build(), protectedCall(c.call)), c.shown) << c.call;
        EXPECT_EQ(record.parts.state->get(), sampleState()) << "a read or refused write changed the store: " << c.call;
    }
}

TEST(StateFunctions, WritesChangeTheStore) {
    ScriptWorkDir dir;
    struct Case {
        std::string call;
        std::function<void(KoL::StateType&)> change;
    };
    const Case cases[] = {
        {"set_state('fight', 'y', '1')", [](KoL::StateType& s) { s.day["fight.y"] = "1"; }},
        {"set_state('day', 'k', '')", [](KoL::StateType& s) { s.day.erase("k"); }},
        {"set_state('day', 'absent', '')", [](KoL::StateType&) {}},
        {"set_state('session', 'n', 5)", [](KoL::StateType& s) { s.session["n"] = "5"; }},
        {"set_state('ascension', 'path', 'Oxygenarian')",
         [](KoL::StateType& s) { s.ascension["path"] = "Oxygenarian"; }},
        {"set_state('fight', 'x', '')", [](KoL::StateType& s) { s.day.erase("fight.x"); }},
        {"reset_fight_state()",
         [](KoL::StateType& s) {
             s.day.erase("fight.x");
             s.day.erase("fight.");
         }},
    };
    // The process kind offers all three writing functions.
    for (const auto& c : cases) {
        ScriptRecord record;
        record.parts.state->set(sampleState());
        dir.writeScript("process-page.lua", c.call + " return 'done'");
        auto r = Lua::runProcessPageScript(record.build(), uri("/m.php"), uri("/m.php"), "t", {});
        EXPECT_EQ(std::get<std::string>(r), "done") << c.call;
        KoL::StateType expected = sampleState();
        c.change(expected);
        EXPECT_EQ(record.parts.state->get(), expected) << c.call;
    }
}

TEST(StateFunctions, WithoutALoadedStoreEveryCallFailsFirstOnThat) {
    ScriptWorkDir dir;
    ScriptRecord record("page", "{}", /*loadedState=*/false);
    auto ref = record.build();
    EXPECT_EQ(automate(dir, ref, protectedCall("can_read_state()")), "ok: no");
    EXPECT_EQ(automate(dir, ref, protectedCall("set_state('character', 'k', 'v')")),
              "error: user error (Error: Trying to set state \"k\" before state is available.)");
    EXPECT_EQ(automate(dir, ref, protectedCall("get_state('request', 'k')")),
              "error: user error (Error: Trying to get state \"k\" before state is available.)");
    dir.writeScript("printer.lua", "local ok = pcall(reset_fight_state) return tostring(ok)");
    auto r = Lua::runPrinterScript(ref, uri("/m.php"), uri("/m.php"), "t", {});
    EXPECT_EQ(std::get<std::string>(r), "false");
    EXPECT_EQ(record.parts.state->get(), std::nullopt);
}

// ---------------------------------------------------------------------------
// parse_table_string and params tables

TEST(ParseTableString, WritesLuaSourceOfTheParamsTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"[(\"a\",\"1\"),(\"b\",\"2\")]",
         "return { [1] = { key = \"a\", value = \"1\" }, [2] = { key = \"b\", value = \"2\" } }"},
        {"[]", "return {  }"},
        {" [ ( \"a\" , \"\" ) ]", "return { [1] = { key = \"a\", value = \"\" } }"},
        {"[(\"q\\\"uote\",\"back\\\\slash\")]", "return { [1] = { key = \"q\\\"uote\", value = \"back\\\\slash\" } }"},
        {"[(\"line\\nbreak\\r\",\"caf\\233\\&1\\NUL\\DEL\")]",
         "return { [1] = { key = \"line\\nbreak\\r\", value = \"caf\\2331\\000\\127\" } }"},
    };
    for (const auto& [printed, source] : cases) EXPECT_EQ(Lua::parse_table_string(printed), source) << printed;
}

TEST(ParseTableString, UnreadableTextGivesNothingAndAConsoleLine) {
    for (const std::string& text : {std::string("[]\n"), std::string("[(\"a\")]"), std::string("")}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Lua::parse_table_string(text), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "parse_table_string error: " + KoL::Printed::show(text) + "\n");
    }
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(ParseTableString, LuaReadsEveryByteBack) {
    ScriptWorkDir dir;
    ScriptRecord record;
    std::mt19937 random(20101221);
    KoL::Params params;
    std::string expected;
    // Every byte value once, then random texts of random lengths.
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    params.emplace_back(all, "");
    for (int i = 0; i < 300; ++i) {
        std::string key, value;
        for (int n = random() % 12; n > 0; --n) key += static_cast<char>(random() % 256);
        for (int n = random() % 12; n > 0; --n) value += static_cast<char>(random() % 256);
        params.emplace_back(key, value);
    }
    for (const auto& [k, v] : params) expected += hex(k) + ":" + hex(v) + ",";
    const std::string script =
        "local function hex(s) return (s:gsub('.', function(c) return string.format('%02x', c:byte()) end)) end\n"
        "local out = {}\n"
        "for _, entry in ipairs(loadstring(parse_table_string(params))()) do\n"
        "  out[#out + 1] = hex(entry.key) .. ':' .. hex(entry.value) .. ','\n"
        "end\n"
        "return table.concat(out)";
    EXPECT_EQ(automate(dir, record.build(), script, params), expected);
}

TEST(ParamsTables, ReadByMakeHref) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "ok: /a.php?"},
        {"{ a = '1' }", "ok: /a.php?"},
        {"{ { key = 'a', value = '1' }, nil, { key = 'b', value = '2' } }", "ok: /a.php?a=1"},
        {"{ { key = 'a', value = '1' }, { value = '2', key = 'a' } }", "ok: /a.php?a=1&a=2"},
        {"{ { key = 'a', value = '1', n = '5' } }", "ok: /a.php?a=1"},
        {"{ 'a' }", "error: user error (Wrong types for params table)"},
        {"{ { key = 'a', value = '1' }, 5 }", "error: user error (Wrong types for params table)"},
        {"{ { 'a', 'b' } }", "error: user error (Table keys/values are not strings: (TNUMBER,TSTRING))"},
        {"{ { key = 'a', value = '1', n = 5 } }",
         "error: user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
        {"{ { key = 'a', value = 1 } }", "error: user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
        {"{ { n = 5 } }", "error: user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
        {"{ { key = 'a' } }", "error: user error (key or value missing from param table)"},
        {"{ {} }", "error: user error (key or value missing from param table)"},
        // Elements are read through metamethods; one that raises ends the call with its message.
        {"setmetatable({}, { __index = function(t, i) if i == 1 then return { key = 'm', value = 'v' } end end })",
         "ok: /a.php?m=v"},
        {"setmetatable({}, { __index = function() error('no index here', 0) end })", "error: no index here"},
    };
    for (const auto& [table, shown] : cases)
        EXPECT_EQ(automate(dir, ref, protectedCall("make_href('/a.php', " + table + ")")), shown) << table;
}

// ---------------------------------------------------------------------------
// make_href

TEST(MakeHref, BuildsUrlsOfGamePages) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    const std::pair<std::string, std::string> cases[] = {
        {"'/a.php'", "ok: /a.php"},
        {"'/a.php', { { key = 'which', value = '2' } }", "ok: /a.php?which=2"},
        {"'/a.php', { { key = 'a', value = 'x y' }, { key = 'b', value = '1+1' } }", "ok: /a.php?a=x+y&b=1%2B1"},
        {"'/a.php', { { key = 'v', value = '[x]' } }", "ok: /a.php?v=%5Bx%5D"},
        {"'/a.php', { { key = 'v&w', value = '50% =' } }", "ok: /a.php?v%26w=50%25+%3D"},
        // "#" is escaped too, so a value never cuts the query short.
        {"'/a.php', { { key = 'v', value = '#1#2' } }", "ok: /a.php?v=%231%232"},
        {"'/a.php', { { key = 'v', value = 'caf\\233' } }", "ok: /a.php?v=caf%E9"},
        {"'/a.php', nil, 3", "ok: /a.php"},
        {"'http://u:pw@host:8/p.php#f'", "ok: http://u:...@host:8/p.php#f"},
        {"'http://u:pw@host:8/p.php#f', { { key = 'a', value = '1' } }", "ok: /p.php?a=1"},
        {"'/a.php?which=2'", "error: user error (make_href error: unknown url /a.php?which=2)"},
        {"'/a.php?'", "error: user error (make_href error: unknown url /a.php?)"},
        {"'a.php'", "error: user error (make_href error: unknown url a.php)"},
        {"5", "error: user error (make_href error: unknown url 5)"},
        {"'a b.php'", "error: user error (make_href error: unknown url \"a b.php\")"},
        {"", "error: user error (Not enough parameters to make_href)"},
        {"{}", "error: user error (Wrong parameters to make_href)"},
        {"'/a.php', 'x'", "error: user error (make_href parameter 2 is not a table)"},
    };
    for (const auto& [args, shown] : cases)
        EXPECT_EQ(automate(dir, ref, protectedCall("make_href(" + args + ")")), shown) << args;
}

TEST(MakeHref, LogsSuccessfulCallsAndPrintsFailures) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    testing::internal::CaptureStdout();
    automate(dir, ref, "make_href('/a.php') pcall(make_href, 'a.php') return 'x'");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("lua error: user error (make_href error: unknown url a.php)\n"), std::string::npos)
        << console;
    auto lines = record.luaLogMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "runluafunction make_href"), 1) << testing::PrintToString(lines);
}

// ---------------------------------------------------------------------------
// submit_page

TEST(SubmitPage, FetchesThroughThePageFunction) {
    ScriptWorkDir dir;
    struct Case {
        std::string args, shown;
        std::optional<TestSupport::PageCall> fetched;
    };
    const std::string page = "ok: <html>page</html>|";
    const Case cases[] = {
        {"'GET', '/main.php'", page + "/main.php", {{"/main.php", std::nullopt}}},
        {"'GET', '/main.php', nil", page + "/main.php", {{"/main.php", std::nullopt}}},
        {"'GET', '/inventory.php', { { key = 'which', value = '1' } }", page + "/inventory.php?which=1",
         {{"/inventory.php?which=1", std::nullopt}}},
        {"'GET', '/main.php', {}", page + "/main.php?", {{"/main.php?", std::nullopt}}},
        {"'GET', '/a.php', { { key = 'v', value = '[1]' } }", page + "/a.php?v=%5B1%5D",
         {{"/a.php?v=%5B1%5D", std::nullopt}}},
        {"'GET', '/a.php', { { key = 'v', value = '#1#2' } }", page + "/a.php?v=%231%232",
         {{"/a.php?v=%231%232", std::nullopt}}},
        {"'GET', 'http://other.host:81/main.php#top'", page + "/main.php", {{"/main.php", std::nullopt}}},
        {"'POST', '/inv_use.php', { { key = 'pwd', value = 'a#b' }, { key = 'x', value = '' } }",
         page + "/inv_use.php", {{"/inv_use.php", KoL::Params{{"pwd", "a#b"}, {"x", ""}}}}},
        {"'POST', '/main.php', {}", page + "/main.php", {{"/main.php", KoL::Params{}}}},
        {"'GET'", "error: user error (Not enough parameters to submit_page)", std::nullopt},
        {"{}, '/main.php'", "error: user error (Wrong parameters to submit_page)", std::nullopt},
        {"'GET', {}", "error: user error (Wrong parameters to submit_page)", std::nullopt},
        {"'GET', '/inventory.php?which=1'", "error: user error (submit_page error: unknown url /inventory.php?which=1)",
         std::nullopt},
        {"'GET', 'main.php'", "error: user error (submit_page error: unknown url main.php)", std::nullopt},
        {"'GET', ''", "error: user error (submit_page error: unknown url )", std::nullopt},
        {"'GET', '/a b.php'", "error: user error (submit_page error: unknown url \"/a b.php\")", std::nullopt},
        {"'get', '/main.php'",
         "error: user error (submit_page error: unknown method \"get\", should be GET or POST)", std::nullopt},
        {"'get', 'main.php'", "error: user error (submit_page error: unknown url main.php)", std::nullopt},
        {"'POST', '/main.php'", "error: user error (submit_page error: parameters Nothing not recognized.)",
         std::nullopt},
        {"'POST', '/main.php', nil", "error: user error (submit_page error: parameters Nothing not recognized.)",
         std::nullopt},
        {"'GET', '/a.php', 'x'", "error: user error (submit_page parameter 3 is not a table)", std::nullopt},
        {"'GET', '/a.php', { 'x' }", "error: user error (Wrong types for params table)", std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptRecord record;
        testing::internal::CaptureStdout();
        std::string shown = automate(dir, record.build(), protectedCall("submit_page(" + c.args + ")"));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(shown, c.shown) << c.args;
        if (c.fetched) {
            ASSERT_EQ(record.calls->size(), 1u) << c.args;
            EXPECT_EQ(record.calls->front().uri, c.fetched->uri) << c.args;
            EXPECT_EQ(record.calls->front().fields, c.fetched->fields) << c.args;
        } else {
            EXPECT_TRUE(record.calls->empty()) << c.args;
        }
    }
}

TEST(SubmitPage, GivesTheFinalUrlAndLogsAroundTheFetch) {
    ScriptWorkDir dir;
    ScriptRecord record("<p>moved</p>", "{}", true, "/fight.php?ireallymeanit=1");
    auto ref = record.build();
    EXPECT_EQ(automate(dir, ref, protectedCall("submit_page('GET', '/adventure.php')")),
              "ok: <p>moved</p>|/fight.php?ireallymeanit=1");
    auto lines = record.luaLogMessages();
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "> submit_page_func");
    EXPECT_EQ(lines[2], "submit_page");
    EXPECT_EQ(lines[3], "< submit_page_func /fight.php?ireallymeanit=1");
    EXPECT_EQ(lines[4], "runluafunction submit_page");

    testing::internal::CaptureStdout();
    automate(dir, ref, protectedCall("submit_page('GET', 'main.php')"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "lua error: user error (submit_page error: unknown url main.php)\n"),
              std::string::npos);
    lines = record.luaLogMessages();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "> submit_page_func");
}

TEST(SubmitPage, AFailingFetchReachesTheScript) {
    ScriptWorkDir dir;
    ScriptRecord record;
    record.parts.processPage = [](const KoL::RefType&, const Uri&, const KoL::FormFields&) -> KoL::ProcessedPage {
        throw KoL::UserError("the game is down");
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(automate(dir, record.build(), protectedCall("submit_page('GET', '/main.php')")),
              "error: user error (the game is down)");
    testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Chat functions

std::string chat(const ScriptWorkDir& dir, const KoL::RefType& ref, const std::string& call) {
    dir.writeScript("chat.lua", protectedCall(call));
    auto r = Lua::runChatScript(ref, uri("/newchatmessages.php"), uri("/newchatmessages.php"), "msgs", {});
    if (auto* f = std::get_if<ScriptFailure>(&r)) return "FAILURE: " + f->message;
    return std::get<std::string>(r);
}

TEST(ChatFunctions, KeepTheirStateInOneFilePerCharacter) {
    ScriptWorkDir dir;
    ScriptRecord tester, other;
    other.parts.connection.requestCharName = "Other";
    auto ref = tester.build(), otherRef = other.build();

    EXPECT_EQ(chat(dir, ref, "get_character_name()"), "ok: Tester");
    testing::internal::CaptureStdout();
    EXPECT_EQ(chat(dir, ref, "get_chat_state('seen')"), "ok: ");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("State file chat-Tester.state does not already exist."),
              std::string::npos);
    EXPECT_EQ(chat(dir, ref, "set_chat_state('seen', 'yes')"), "ok: nil");
    EXPECT_EQ(chat(dir, ref, "set_chat_state('empty', '')"), "ok: nil");
    EXPECT_EQ(chat(dir, ref, "get_chat_state('seen'), get_chat_state('empty')"), "ok: yes|");
    EXPECT_EQ(State::readStateFile("chat-Tester.state"), (KoL::StringMap{{"empty", ""}, {"seen", "yes"}}));

    testing::internal::CaptureStdout();
    EXPECT_EQ(chat(dir, otherRef, "get_chat_state('seen')"), "ok: ");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(chat(dir, otherRef, "set_chat_state('seen', 'no')"), "ok: nil");
    EXPECT_EQ(chat(dir, ref, "get_chat_state('seen')"), "ok: yes");
    EXPECT_EQ(chat(dir, otherRef, "get_chat_state('seen')"), "ok: no");
}

TEST(ChatFunctions, RefuseNamesThatAreNoChatStateFile) {
    ScriptWorkDir dir;
    ScriptRecord slashed, nameless;
    slashed.parts.connection.requestCharName = "../session-x";
    nameless.parts.connection.requestCharName = std::nullopt;
    for (const auto* record : {&slashed, &nameless}) {
        auto ref = record->build();
        for (const std::string call : {"get_chat_state('k')", "set_chat_state('k', 'v')"})
            EXPECT_EQ(chat(dir, ref, call).rfind("ok: ", 0), std::string::npos) << call;
    }
    EXPECT_EQ(chat(dir, nameless.build(), "get_character_name()").rfind("error: user error (", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.dataPath() + "/session-x.state"));
}

TEST(ChatFunctions, UnreadableChatStateFails) {
    ScriptWorkDir dir;
    ScriptRecord record;
    std::filesystem::create_directories(dir.dataPath() + "/state");
    {
        std::ofstream(dir.dataPath() + "/state/chat-Tester.state") << "not a map";
    }
    EXPECT_EQ(chat(dir, record.build(), "set_chat_state('k', 'v')").rfind("error: ", 0), 0u);
    EXPECT_EQ(ScriptWorkDir::readFile(dir.dataPath() + "/state/chat-Tester.state"), "not a map");
}

TEST(ChatFunctions, PlayerIdFromTheWhoisAnswer) {
    ScriptWorkDir dir;
    const std::pair<std::string, std::string> answers[] = {
        {"<a target=mainpane href=\"showplayer.php?who=1234\">Bob</a>", "ok: 1234"},
        {"Unknown player.", "ok: -1"},
        {"<a target=mainpane href=\"showplayer.php?who=1\">A</a><a target=mainpane href=\"showplayer.php?who=2\">B</a>",
         "ok: -1"},
    };
    for (const auto& [answer, shown] : answers) {
        ScriptRecord record;
        auto asked = std::make_shared<std::vector<std::string>>();
        record.parts.rawRetrievePage = [answer, asked](const KoL::RefType&, const Uri& u, const KoL::FormFields&) {
            asked->push_back(u.toString());
            std::string body = u.path == "/charpane.php" ? "var pwdhash = \"0123abcd\";" : answer;
            return KoL::PageResult{body, u, {}};
        };
        EXPECT_EQ(chat(dir, record.build(), "get_player_id('Bob')"), shown);
        ASSERT_EQ(asked->size(), 2u);
        EXPECT_NE(asked->back().find("whois"), std::string::npos) << asked->back();
    }
}

// ---------------------------------------------------------------------------
// tarnwick_debug_print

TEST(DebugPrint, WritesToTheLuaLog) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    EXPECT_EQ(automate(dir, ref, protectedCall("tarnwick_debug_print('hello'), tarnwick_debug_print(5)")),
              "ok: nil|nil");
    EXPECT_EQ(automate(dir, ref, protectedCall("tarnwick_debug_print()")),
              "error: bad argument #1 to '?' (string expected, got no value)");
    auto lines = record.luaLogMessages();
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "tarnwick_debug_print: hello");
    EXPECT_EQ(lines[2], "tarnwick_debug_print: 5");
}

}  // namespace
