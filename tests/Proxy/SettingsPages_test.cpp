// The proxy's own pages against a fake game server: the pwd check, setting
// one state variable, storing and loading the settings in the action bar,
// automate.lua on demand and the log-name rules of "/custom-logs".
#include "Proxy/SettingsPages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Errors.h"
#include "Core/Json.h"
#include "Core/Printed.h"
#include "KoL/Util.h"
#include "State.h"
#include "support/FakeGameServer.h"
#include "support/GamePages.h"
#include "support/ScriptHost.h"
#include "support/TestRecords.h"

namespace {

namespace fs = std::filesystem;
using KoL::Params;
using KoL::Uri;
using TestSupport::FakeGameServer;
using TestSupport::Reply;
using KoL::Json;

const std::string kHash = "0123456789abcdef0123456789abcdef";
const std::string kCookie = "PHPSESSID=abc123";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class SettingsPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_.writeScript("printer.lua", "return 'printed:' .. text");
        work_.writeScript("automate.lua", "return 'the script ran'");
        pane(TestSupport::GamePages::standardCharpane("Hero", "1,234", "56", "1300000000", kHash));
        game_.route("/actionbar.php", [this](const TestSupport::RecordedRequest& request) -> std::optional<std::string> {
            if (request.method == "POST") return FakeGameServer::json("{}");
            return FakeGameServer::json(bar_);
        });
        ref_.state()->set(heroState());
    }

    void pane(const std::string& page) { game_.route("/charpane.php", Reply{200, "OK", {}, page}); }

    static KoL::StateType heroState() {
        KoL::StateType state;
        state.session = {{"character", "Hero"}, {"ascension number", "7"}, {"day", "3"}};
        state.character = {{"run automation scripts", "yes"}, {"old", "1"}};
        state.ascension = {{"path", "none"}};
        state.day = {{"fight.round", "2"}};
        return state;
    }

    // As the dispatch calls a page: allparams is the query's fields, then the form's.
    KoL::HttpLowlevel::Response call(const std::string& target, const KoL::FormFields& form = std::nullopt) {
        Uri uri = *Uri::parseReference(target);
        Params all = KoL::Util::getQueryParams(uri).value_or(Params{});
        if (form) all.insert(all.end(), form->begin(), form->end());
        return SettingsPages::handle(uri, form, ref_, all);
    }
    std::string body(const std::string& target, const KoL::FormFields& form = std::nullopt) {
        return call(target, form).body;
    }
    // The (detail, advice) of the AdvisedError the page fails with; empty
    // texts when it fails otherwise or not at all.
    std::pair<std::string, std::string> advisedFailure(const std::string& target) {
        testing::internal::CaptureStdout();
        std::pair<std::string, std::string> failure;
        try {
            call(target);
        } catch (const KoL::AdvisedError& e) {
            failure = {e.what(), e.advice()};
        } catch (...) {
        }
        testing::internal::GetCapturedStdout();
        return failure;
    }

    std::vector<TestSupport::RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<TestSupport::RecordedRequest> found;
        for (const auto& request : game_.requests())
            if (request.path() == path) found.push_back(request);
        return found;
    }

    KoL::StateType state() const { return *ref_.state()->get(); }
    std::string stateFile(const std::string& name) const { return readFile(KoL::Util::dataFilePath("state", name)); }

    TestSupport::ScriptWorkDir work_;  // working and data directory
    FakeGameServer game_;
    std::string bar_ = "{}";
    KoL::RefType ref_ = TestSupport::pipeRecord(game_.url(), kCookie);
};

TEST(SettingsPagesPaths, OnlyTheFiveExactPaths) {
    for (const char* path : {"/custom-store-settings", "/custom-load-settings", "/custom-settings",
                             "/custom-automate-page", "/custom-logs"})
        EXPECT_TRUE(SettingsPages::isOwnPage(path)) << path;
    for (const char* path : {"/custom-logs/", "/Custom-logs", "/custom-logs.php", "custom-logs", "/main.php", ""})
        EXPECT_FALSE(SettingsPages::isOwnPage(path)) << path;
}

TEST_F(SettingsPagesTest, CheckPwdTakesTheFirstPwdAndNeedsARealHash) {
    struct Case {
        const char* name;
        Params params;
        bool expected;
    };
    const std::vector<Case> cases{
        {"the pane's hash", {{"a", "1"}, {"pwd", kHash}}, true},
        {"the first pwd counts", {{"pwd", kHash}, {"pwd", "wrong"}}, true},
        {"a wrong first pwd", {{"pwd", "wrong"}, {"pwd", kHash}}, false},
        {"no pwd", {{"a", "1"}}, false},
        {"empty pwd", {{"pwd", ""}}, false},
        {"names are compared exactly", {{"PWD", kHash}}, false},
        {"case of the hash matters", {{"pwd", "0123456789ABCDEF0123456789ABCDEF"}}, false},
    };
    for (const auto& c : cases) {
        game_.clearRequests();
        EXPECT_EQ(SettingsPages::checkPwd(c.params, ref_), c.expected) << c.name;
        EXPECT_EQ(requestsTo("/charpane.php").size(), 1u) << c.name;  // one pane per check
    }

    // A pane without exactly one hash gives "?", which nothing matches.
    testing::internal::CaptureStderr();
    pane("<html>no hash here</html>");
    EXPECT_FALSE(SettingsPages::checkPwd({{"pwd", "?"}}, ref_));
    pane(TestSupport::GamePages::charpane({TestSupport::GamePages::pwdHashVar("aa"),
                                           TestSupport::GamePages::pwdHashVar("bb")}));
    EXPECT_FALSE(SettingsPages::checkPwd({{"pwd", "?"}}, ref_));
    testing::internal::GetCapturedStderr();
}

TEST_F(SettingsPagesTest, QueryPwdWinsOverFormPwd) {
    testing::internal::CaptureStdout();
    auto refused = call("/custom-settings?pwd=wrong&action=set+state", Params{{"pwd", kHash}});
    auto accepted = call("/custom-settings?pwd=" + kHash, Params{{"pwd", "wrong"}, {"action", "set state"}});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused.body, "Invalid pwd field");
    EXPECT_EQ(accepted.body, "printed:Empty page.");
}

TEST_F(SettingsPagesTest, GuardedPagesRefuseWithoutPwdAndDoNothingElse) {
    bar_ = R"({"tarnwick state":{}})";
    work_.writeScript("automate.lua", "set_state('ascension', 'touched', 'yes') return 'x'");
    for (const char* page : {"/custom-store-settings", "/custom-load-settings", "/custom-settings",
                             "/custom-automate-page"}) {
        game_.clearRequests();
        testing::internal::CaptureStdout();
        auto response = call(std::string(page) + "?pwd=wrong&action=set+state&stateset=character&name=old&value=");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << page;
        EXPECT_EQ(response.body, "Invalid pwd field") << page;
        EXPECT_EQ(response.code, (KoL::HttpLowlevel::StatusCode{2, 0, 0})) << page;
        EXPECT_EQ(game_.requestCount(), 1u) << page;  // the pane only
        EXPECT_EQ(state(), heroState()) << page;
    }
    EXPECT_FALSE(fs::exists(KoL::Util::dataFilePath("state", "char-Hero.state")));
}

TEST_F(SettingsPagesTest, CustomSettingsSetsOrDeletesOneVariable) {
    struct Case {
        const char* name;
        std::string query;
        std::optional<std::string> oldValue;  // the character variable "old" afterwards
        std::string console;
    };
    const std::string pwd = "/custom-settings?pwd=" + kHash;
    const std::vector<Case> cases{
        {"set", pwd + "&action=set+state&stateset=character&name=old&value=42", "42", ""},
        {"empty value deletes", pwd + "&action=set+state&stateset=character&name=old&value=", std::nullopt, ""},
        {"no value: nothing", pwd + "&action=set+state&stateset=character&name=old", "1", ""},
        {"no action: nothing", pwd + "&stateset=character&name=old&value=9", "1", ""},
        {"another action", pwd + "&action=reset&stateset=character&name=old&value=9", "1",
         "Custom settings action not recognized: Just \"reset\"\n"},
        {"action names are exact", pwd + "&action=Set+State&stateset=character&name=old&value=9", "1",
         "Custom settings action not recognized: Just \"Set State\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ref_.state()->set(heroState());
        fs::remove(KoL::Util::dataFilePath("state", "char-Hero.state"));
        testing::internal::CaptureStdout();
        auto response = call(c.query);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        // Answered through the printer script, and the state saved on the way.
        EXPECT_EQ(response.body, "printed:Empty page.");
        EXPECT_EQ(KoL::HttpLowlevel::findHeader(response.headers, "Content-Type"),
                  std::optional<std::string>("text/html; charset=UTF-8"));
        KoL::StateType now = state();
        auto found = now.character.find("old");
        std::optional<std::string> value;
        if (found != now.character.end()) value = found->second;
        EXPECT_EQ(value, c.oldValue);
        EXPECT_EQ(stateFile("char-Hero.state"), KoL::Printed::show(state().character) + "\n");
    }

    // A scope that is not one of the five fails the page, told plainly;
    // nothing changes.
    ref_.state()->set(heroState());
    auto [detail, advice] = advisedFailure(pwd + "&action=set+state&stateset=everything&name=old&value=5");
    EXPECT_NE(detail.find("unknown state scope \"everything\""), std::string::npos) << detail;
    EXPECT_EQ(advice, "The settings link names the stateset \"everything\", which is none of request, session, "
                      "character, ascension and day, so nothing was changed.");
    EXPECT_EQ(state(), heroState());
}

TEST_F(SettingsPagesTest, StoreSettingsReplacesOurMemberAndKeepsTheGames) {
    // A member name given twice counts once, with its first value.
    bar_ = R"({"pages":[1,2],"tarnwick state":{"old":"settings"},"zeta":{"x":"y"},"tarnwick state":{"a":{"b":1}},)"
           R"("pages":"again"})";
    auto response = call("/custom-store-settings?pwd=" + kHash);

    auto posts = requestsTo("/actionbar.php");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].method, "GET");
    EXPECT_EQ(posts[0].query(), "action=fetch&for=tarnwick+2.17b-vostel+by+Velmoor&format=json");
    EXPECT_EQ(posts[1].method, "POST");
    Params fields = KoL::Util::decodeFormData(posts[1].body);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"action", "set"}));
    EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"for", "tarnwick 2.17b-vostel by Velmoor"}));
    EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"format", "json"}));
    EXPECT_EQ(fields[3].first, "bar");

    Json stored = Json::parse(fields[3].second);
    std::vector<std::string> names;
    for (const auto& [name, value] : stored.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"pages", "zeta", "tarnwick state"}));
    EXPECT_EQ(stored["pages"], Json::parse("[1,2]"));
    EXPECT_EQ(stored["zeta"], Json::parse(R"({"x":"y"})"));
    EXPECT_EQ(stored["tarnwick state"], State::stateToJSON(ref_.state()));
    EXPECT_EQ(response.body, "Stored " + std::to_string(fields[3].second.size()) + " bytes...");
    EXPECT_EQ(state(), heroState());  // only read
}

TEST_F(SettingsPagesTest, StoreSettingsPostsNothingForAnUnusableBar) {
    // No object, or one nested deeper than a copy of it can recurse.
    std::string tooDeep = "{\"a\":" + std::string(KoL::maxJsonDepth + 1, '[') + std::string(KoL::maxJsonDepth + 1, ']') + "}";
    // The player reads what it means; the console keeps the reader's detail.
    const std::string advice = "The game's answer for your stored settings was not in a form tarnwick can read, so "
                               "nothing was stored or loaded; reload the page to try again.";
    for (const std::string& bar : {std::string("<html>not json</html>"), std::string("[1,2]"), tooDeep}) {
        for (const char* page : {"/custom-store-settings", "/custom-load-settings"}) {
            SCOPED_TRACE(page + (" " + bar.substr(0, 30)));
            game_.clearRequests();
            bar_ = bar;
            auto [detail, told] = advisedFailure(page + ("?pwd=" + kHash));
            EXPECT_EQ(told, advice);
            EXPECT_EQ(detail.rfind("the action bar from the game ", 0), 0u) << detail;
            auto requests = requestsTo("/actionbar.php");
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].method, "GET");
            EXPECT_EQ(state(), heroState());
        }
    }
    bar_ = "<html>not json</html>";
    EXPECT_NE(advisedFailure("/custom-store-settings?pwd=" + kHash).first.find("json.exception.parse_error"),
              std::string::npos);
}

// A bar of many members is decoded and stored in time in proportion to its
// text; searching the names seen so far for each new one took minutes here.
TEST_F(SettingsPagesTest, StoreSettingsOfALargeBarTakesLinearTime) {
    const int members = 40000;
    bar_ = "{";
    for (int i = 0; i < members; ++i) {
        if (i == members / 2) bar_ += "\"tarnwick state\":{},";
        bar_ += "\"b" + std::to_string(i) + "\":{\"n\":" + std::to_string(i) + "},";
    }
    bar_ += "\"b0\":{\"n\":\"again\"}}";

    auto start = std::chrono::steady_clock::now();
    call("/custom-store-settings?pwd=" + kHash);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    auto posts = requestsTo("/actionbar.php");
    ASSERT_EQ(posts.size(), 2u);
    Json stored = Json::parse(KoL::Util::decodeFormData(posts[1].body).at(3).second);
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(members) + 1);
    EXPECT_EQ(stored.begin().key(), "b0");
    EXPECT_EQ(stored["b0"], Json::parse(R"({"n":0})"));  // the game's first one counts
    EXPECT_EQ(std::prev(stored.end(), 2).key(), "b" + std::to_string(members - 1));
    EXPECT_EQ(std::prev(stored.end()).key(), "tarnwick state");
}

TEST_F(SettingsPagesTest, LoadSettingsRestoresTheStoredMemberAndSaves) {
    // Nothing stored: an error answer, the state untouched and not saved.
    bar_ = R"({"pages":[]})";
    EXPECT_EQ(body("/custom-load-settings?pwd=" + kHash), "Error: No tarnwick settings stored on server.");
    EXPECT_EQ(state(), heroState());
    EXPECT_FALSE(fs::exists(KoL::Util::dataFilePath("state", "char-Hero.state")));

    // Settings of this character, run and day; the first member of the name counts.
    KoL::StateType saved = heroState();
    saved.character = {{"run automation scripts", "no"}};
    saved.ascension = {{"goal", "hardcore"}};
    saved.day = {{"done", "yes"}};
    auto savedCell = std::make_shared<KoL::Sync::Cell<std::optional<KoL::StateType>>>();
    savedCell->set(saved);
    KoL::StateType other = heroState();
    other.character = {{"run automation scripts", "maybe"}};
    auto otherCell = std::make_shared<KoL::Sync::Cell<std::optional<KoL::StateType>>>();
    otherCell->set(other);
    bar_ = "{\"a\":1,\"tarnwick state\":" + State::stateToJSON(savedCell).dump() +
           ",\"tarnwick state\":" + State::stateToJSON(otherCell).dump() + "}";

    testing::internal::CaptureStdout();
    std::string answer = body("/custom-load-settings?pwd=" + kHash);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, "Loaded settings (day flags, ascension flags, skills, account)...");
    EXPECT_EQ(state().character, saved.character);
    EXPECT_EQ(state().ascension, saved.ascension);
    EXPECT_EQ(state().day, saved.day);
    EXPECT_NE(stateFile("char-Hero.state").find("\"run automation scripts\",\"no\""), std::string::npos);

    // Settings of another character restore nothing.
    ref_.state()->set(heroState());
    KoL::StateType stranger = saved;
    stranger.session["character"] = "Stranger";
    savedCell->set(stranger);
    bar_ = "{\"tarnwick state\":" + State::stateToJSON(savedCell).dump() + "}";
    testing::internal::CaptureStdout();
    answer = body("/custom-load-settings?pwd=" + kHash);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, "Loaded settings ()...");
    EXPECT_EQ(state(), heroState());
}

TEST_F(SettingsPagesTest, AutomatePageRunsTheScriptAndSavesNothing) {
    work_.writeScript("automate.lua", "set_state('ascension', 'seen', params) return 'not shown'");
    EXPECT_EQ(body("/custom-automate-page?pwd=" + kHash + "&go=1", Params{{"extra", "2"}}), "OK.");
    EXPECT_EQ(state().ascension["seen"],
              KoL::Printed::show(Params{{"pwd", kHash}, {"go", "1"}, {"extra", "2"}}));
    EXPECT_FALSE(fs::exists(KoL::Util::dataFilePath("state", "ascension-Hero-7.state")));

    work_.writeScript("automate.lua", "error('boom')");
    testing::internal::CaptureStdout();
    std::string answer = body("/custom-automate-page?pwd=" + kHash);
    std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(answer.rfind("Error: (\"", 0), 0u) << answer;
    EXPECT_NE(answer.find("boom"), std::string::npos);
    // The runner's own lines come first; the page's line is the last.
    const std::string line = "automate.lua error: " + answer.substr(7) + "\n";
    ASSERT_GE(console.size(), line.size());
    EXPECT_EQ(console.substr(console.size() - line.size()), line);

    // Returned values that do not fit are a failure too.
    work_.writeScript("automate.lua", "return nil");
    testing::internal::CaptureStdout();
    answer = body("/custom-automate-page?pwd=" + kHash);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, "Error: (\"Lua automate call error, return values = [Nothing]\",\"\")");
}

TEST_F(SettingsPagesTest, LogNameFromTheQuery) {
    std::ofstream(KoL::Util::dataFilePath("detailed log", "Hero-7-detailed.txt")) << "";
    const std::string list =
        "<html><table>\n<tr><td>Hero</td><td><a href=\"custom-logs?which=Hero-7\">7</a></td></tr>\n</table></html>";
    const std::string summary = "<html><pre></pre></html>";
    struct Case {
        std::string target;
        std::optional<std::string> expected;  // absent: the page fails (no such log)
    };
    const std::vector<Case> cases{
        {"/custom-logs", list},
        {"/custom-logs?which=Hero-7", summary},
        {"/custom-logs?x=1&which=Hero-7", summary},
        {"/custom-logs?which=.Hero-7", list},                 // "which=" right before a "."
        {"/custom-logs?which=Hero-7.which=Hero-7", list},     // two parts
        {"/custom-logs?which=Hero-7&x=1", std::nullopt},      // the name runs on to the end
        {"/custom-logs?which=Hero-7&which=Hero-7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        testing::internal::CaptureStdout();
        if (c.expected) {
            auto response = call(c.target);
            EXPECT_EQ(response.body, *c.expected);
            EXPECT_EQ(response.code, (KoL::HttpLowlevel::StatusCode{2, 0, 0}));
        } else {
            testing::internal::GetCapturedStdout();
            // The name the query gave, told plainly; the detail says why.
            auto [detail, advice] = advisedFailure(c.target);
            EXPECT_EQ(detail.rfind("user error (customLogsPage: ", 0), 0u) << detail;
            std::string name = c.target.substr(c.target.find("which=") + 6);
            EXPECT_EQ(advice, "tarnwick has no turn log named \"" + name +
                                  "\" that it can read; the list of your turn logs is at /custom-logs.");
            continue;
        }
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(game_.requestCount(), 0u);  // no pwd check, no game page
}

// A turn-log line as the writer lays it out, with what the summary reads.
std::string turnLogLine(long long turns, const std::string& requested, const std::string& place) {
    using KoL::Printed::show;
    Json status{{"status", {{"turnsthisrun", turns}, {"lastadv", {{"name", place}, {"link", "adventure.php?snarfblat=15"}}}}}};
    std::vector<std::pair<std::string, std::string>> pairs{
        {"time", "2010-06-14 22:31:06.5 CEST"},     {"type", show(std::string("page load"))},
        {"status", show(status.dump())},            {"state", "Nothing"},
        {"session id", "(Nothing,Nothing)"},        {"requested url", requested},
        {"parameters", "Nothing"},                  {"retrieved url", "http://www.game.test" + requested},
        {"page text", show(std::string("<html>page</html>"))}};
    return show(pairs);
}

// A link of the list page as a browser sends it: the bytes a URL's query
// cannot hold (blanks, quotes, angle brackets, controls, bytes outside
// ASCII) as "%XX", everything else, "+" included, as it is.
std::string asBrowserSends(const std::string& href) {
    static const char hex[] = "0123456789ABCDEF";
    std::string sent;
    for (char ch : href) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'') {
            sent += '%';
            sent += hex[c >> 4];
            sent += hex[c & 0x0f];
        } else {
            sent += ch;
        }
    }
    return sent;
}

// The list page's links hold the names as they are; the name the browser
// sends back is percent-decoded before the lookup, so every link opens its
// log, and a decoded name that would leave the turn-log folder still gets
// the no-such-log answer.
TEST_F(SettingsPagesTest, EveryLinkOfTheListOpensItsLog) {
    // Each log's summary names the log, so the page shows which one was read.
    auto writeLog = [](const std::string& name) {
        std::string place = "Place of " + name;
        std::ofstream(KoL::Util::dataFilePath("detailed log", name + "-detailed.txt"), std::ios::binary)
            << turnLogLine(0, "/adventure.php?snarfblat=15", place) << "\n"
            << turnLogLine(1, "/main.php", place) << "\n";
    };
    const std::vector<std::string> names{"Hero-7", "Quill By-8", "Quillby-8", "A+B-3",
                                         "Eve<i>-4", "Caf\xc3\xa9 Noir-5"};
    for (const auto& name : names) writeLog(name);
    // A log outside the folder that a crafted name would reach.
    std::ofstream(KoL::Util::dataDirectory("log") + "Outside-1-detailed.txt") << "";
    auto summaryOf = [](const std::string& name) {
        return "<html><pre>[1] " + KoL::Util::htmlEscape("Place of " + name) + "</pre></html>";
    };
    // The page, or the advice of its failure.
    auto shown = [this](const std::string& target) {
        testing::internal::CaptureStdout();
        std::string answer;
        try {
            answer = body(target);
        } catch (const KoL::AdvisedError& e) {
            answer = "failed: " + e.advice();
        }
        testing::internal::GetCapturedStdout();
        return answer;
    };

    testing::internal::CaptureStdout();
    std::string listed = body("/custom-logs");
    testing::internal::GetCapturedStdout();
    auto links = KoL::Util::getMatches("<a href=\"([^\"]*)\">", listed);
    ASSERT_EQ(links.size(), names.size()) << listed;
    for (const auto& link : links) {
        std::string href = link[0];
        // The list escapes "&", "<" and ">" for the page; the browser undoes that.
        for (auto [entity, character] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
            for (std::size_t at; (at = href.find(entity)) != std::string::npos;)
                href.replace(at, std::string(entity).size(), character);
        std::string name = href.substr(href.find("which=") + 6);
        SCOPED_TRACE(name);
        ASSERT_EQ(href, "custom-logs?which=" + name);
        EXPECT_EQ(shown("/" + asBrowserSends(href)), summaryOf(name));
    }

    struct Case {
        std::string query;               // after "/custom-logs?which="
        std::optional<std::string> log;  // the log shown; absent: the no-such-log answer
        std::string told = "";           // the name the answer tells, when not the decoded one
    };
    const std::vector<Case> cases{
        {"Quill%20By-8", "Quill By-8"},
        {"Quill%20By%2D8", "Quill By-8"},
        {"Quillby%2D8", "Quillby-8"},
        {"%51uill%20by-8", std::nullopt},  // "Quill by": names are compared exactly
        {"Hero%2d7", "Hero-7"},             // lower-case hex
        {"A+B-3", "A+B-3"},                 // a "+" is the name's own
        {"Quill+By-8", std::nullopt},      // so it is no blank
        {"A%2BB-3", "A+B-3"},
        {"Hero-7%25", std::nullopt},        // "Hero-7%"
        {"Caf%C3%A9%20Noir-5", "Caf\xc3\xa9 Noir-5"},
        {"%2E%2E", std::nullopt, "%2E%2E"},
        {"%2E%2E%2FOutside-1", std::nullopt, "%2E%2E%2FOutside-1"},
        {"%2e%2e/Outside-1", std::nullopt, "%2e%2e/Outside-1"},
        {"Hero%2F7", std::nullopt, "Hero%2F7"},
        {"Hero-7%00", std::nullopt, "Hero-7%00"},
        {"Hero-7%00-detailed", std::nullopt, "Hero-7%00-detailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::string target = "/custom-logs?which=" + c.query;
        if (c.log) {
            EXPECT_EQ(shown(target), summaryOf(*c.log));
            continue;
        }
        auto [detail, advice] = advisedFailure(target);
        EXPECT_EQ(detail.rfind("user error (customLogsPage: ", 0), 0u) << detail;
        std::string told = c.told.empty() ? KoL::Util::percentDecode(c.query) : c.told;
        EXPECT_EQ(advice, "tarnwick has no turn log named \"" + told +
                              "\" that it can read; the list of your turn logs is at /custom-logs.");
    }
    EXPECT_EQ(game_.requestCount(), 0u);
}

}  // namespace
