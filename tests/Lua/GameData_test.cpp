/*
 * Runs short Lua scripts through the script host and compares the text they return, to pin down
 * what the game-data functions give for good, odd and damaged input. A typical test makes a work
 * directory, writes cache files into it, builds a ref from a ScriptRecord and hands an expression
 * to automate, which wraps it in the Lua helpers and runs it. Files and environment variables must
 * be in place before the call that reads them. Item data stays in the session once it has loaded,
 * so a test that needs a fresh read of the items file builds another ScriptRecord.
 */
#include "Lua/GameData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "KoL/HttpLowlevel.h"
#include "KoL/Util.h"
#include "Lua.h"
#include "support/FakeUpdateServer.h"
#include "support/ScriptHost.h"

using KoL::Uri;
using Lua::ScriptFailure;
using TestSupport::ScriptRecord;
using TestSupport::ScriptWorkDir;
using TestSupport::uri;

namespace {

// Lua helpers for the scripts below: show(v) prints any value with its
// table keys sorted, so results compare as text; call(f, ...) shows what a
// protected call gave: "ok: " and the results, or "error: " and the message.
const std::string showHelpers = R"(
local function show(v)
  if type(v) ~= "table" then
    if type(v) == "string" then return string.format("%q", v) end
    return tostring(v)
  end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) == type(b) then return a < b end
    return type(a) < type(b)
  end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = "[" .. show(k) .. "]=" .. show(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end
local function call(f, ...)
  local function pack(...) return select('#', ...), { ... } end
  local n, r = pack(pcall(f, ...))
  if not r[1] then return "error: " .. tostring(r[2]) end
  local shown = {}
  for i = 2, n do shown[#shown + 1] = show(r[i]) end
  return "ok: " .. table.concat(shown, "|")
end
)";

// Runs `return <expression>` as automate.lua with the helpers in scope.
std::string automate(const ScriptWorkDir& dir, const KoL::RefType& ref, const std::string& expression) {
    // The helper text ends in a newline, so "return" starts a line of its own. The script is
    // overwritten on each call, which lets one directory serve many expressions in turn. The
    // expression should yield a string, as call() does for success and error alike.
    dir.writeScript("automate.lua", showHelpers + "return " + expression);
    // Keeps what the run prints out of the test output. Google Test allows one stdout capture at a
    // time, so it has to be ended before the next call begins another.
    testing::internal::CaptureStdout();
    auto r = Lua::runAutomateScript(ref, uri("/main.php"), uri("/main.php"), "page", {});
    testing::internal::GetCapturedStdout();
    // A run that fails as a whole gets a prefix of its own, so it cannot pass for the "error: "
    // that call() makes from an error caught inside the script.
    if (auto* f = std::get_if<ScriptFailure>(&r)) return "FAILURE: " + f->message;
    return std::get<std::string>(r);
}

// With a start position of 0, rfind can match only at the beginning, so a prefix found further in
// does not count.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// ---------------------------------------------------------------------------
// Item data

const std::string itemsText =
    "[[(\"name\",\"Hot Dog\"),(\"id\",\"1234\"),(\"fullness\",\"2\")],"
    "[(\"name\",\"hot dog\"),(\"id\",\"12\")],"
    "[(\"name\",\"Hot Dog\"),(\"id\",\"99\")],"
    "[(\"name\",\"spleen thing\"),(\"id\",\"5\"),(\"fullness\",\"1\"),(\"spleen\",\"3\")]]";

// Two records are named "Hot Dog", with ids 1234 and 99, and the lookup by name gives the later
// one, 99. Names match exactly, including case and trailing spaces, while an id may come as a
// number or as its text. A miss returns no value at all: call() would show a returned nil as "ok:
// nil", not as "ok: ".
TEST(ItemData, LookupsByIdAndByName) {
    ScriptWorkDir dir;
    dir.writeCache("items", itemsText);
    ScriptRecord record;
    auto ref = record.build();
    // Field values stay strings, which show() prints in quotes: fullness is "2", not 2. The last
    // case checks the same for id, even when the lookup was made with a number.
    const std::pair<std::string, std::string> cases[] = {
        {"call(get_item_data_by_id, 1234)", R"(ok: {["fullness"]="2",["id"]="1234",["name"]="Hot Dog"})"},
        {"call(get_item_data_by_id, '1234')", R"(ok: {["fullness"]="2",["id"]="1234",["name"]="Hot Dog"})"},
        {"call(get_item_data_by_id, 5)",
         R"(ok: {["fullness"]="1",["id"]="5",["name"]="spleen thing",["spleen"]="3"})"},
        {"call(get_item_data_by_id, 7)", "ok: "},
        {"call(get_item_data_by_name, 'Hot Dog')", R"(ok: {["id"]="99",["name"]="Hot Dog"})"},
        {"call(get_item_data_by_name, 'hot dog')", R"(ok: {["id"]="12",["name"]="hot dog"})"},
        {"call(get_item_data_by_name, 'HOT DOG')", "ok: "},
        {"call(get_item_data_by_name, 'Hot Dog ')", "ok: "},
        {"type(get_item_data_by_id(1234).id)", "string"},
    };
    for (const auto& [expression, shown] : cases) EXPECT_EQ(automate(dir, ref, expression), shown) << expression;
}

TEST(ItemData, ArgumentsOfAnotherKindGiveNothingAndReadNoFile) {
    ScriptWorkDir dir;  // no items file: a lookup would fail
    ScriptRecord record;
    auto ref = record.build();
    for (const std::string expression :
         {"call(get_item_data_by_id)", "call(get_item_data_by_id, {})", "call(get_item_data_by_id, 'abc')",
          "call(get_item_data_by_name)", "call(get_item_data_by_name, {})", "call(get_item_data_by_name, true)"})
        EXPECT_EQ(automate(dir, ref, expression), "ok: ") << expression;
    // The cache being still empty shows that the arguments are checked before any load is tried.
    EXPECT_EQ(record.parts.sessionData->itemDataCache.get(), nullptr);
}

TEST(ItemData, OnlyAWholeReadFileIsKept) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    // Missing, then damaged: each call fails and nothing is kept.
    EXPECT_TRUE(startsWith(automate(dir, ref, "call(get_item_data_by_id, 12)"), "error: ")) << "missing file";
    // A failed load must leave the slot null, or the next call would take it for loaded data and
    // not try the file again.
    EXPECT_EQ(record.parts.sessionData->itemDataCache.get(), nullptr);
    // Cutting the text anywhere before its end loses the bracket that closes the outer list, so
    // half of it cannot parse as a whole list.
    dir.writeCache("items", itemsText.substr(0, itemsText.size() / 2));
    EXPECT_TRUE(startsWith(automate(dir, ref, "call(get_item_data_by_name, 'Hot Dog')"), "error: ")) << "damaged";
    EXPECT_EQ(record.parts.sessionData->itemDataCache.get(), nullptr);
    // Whole: kept, and from then on a changed file is not read again.
    dir.writeCache("items", itemsText);
    EXPECT_EQ(automate(dir, ref, "call(get_item_data_by_id, 12)"), R"(ok: {["id"]="12",["name"]="hot dog"})");
    EXPECT_NE(record.parts.sessionData->itemDataCache.get(), nullptr);
    // Id 12 now has the name "new" on disk, so getting "hot dog" back proves the answer came from
    // memory.
    dir.writeCache("items", "[[(\"name\",\"new\"),(\"id\",\"12\")]]");
    EXPECT_EQ(automate(dir, ref, "call(get_item_data_by_id, 12)"), R"(ok: {["id"]="12",["name"]="hot dog"})");
    dir.removeCache("items");
    // The kept data serves both kinds of lookup: it was loaded by a call by id and now answers one
    // by name, with no file left to read.
    EXPECT_EQ(automate(dir, ref, "call(get_item_data_by_name, 'spleen thing')"),
              R"(ok: {["fullness"]="1",["id"]="5",["name"]="spleen thing",["spleen"]="3"})");
    // Another session entry reads the file as it is now.
    ScriptRecord other;
    // The file was removed above, so it has to be written again before the other session, whose
    // cache is still empty, can load it.
    dir.writeCache("items", "[[(\"name\",\"new\"),(\"id\",\"12\")]]");
    EXPECT_EQ(automate(dir, other.build(), "call(get_item_data_by_id, 12)"), R"(ok: {["id"]="12",["name"]="new"})");
}

// The id "x" of the second record is no number, and that fails even the lookup of id 1, whose own
// record is fine. The lookup by name does not need the ids and still works.
TEST(ItemData, ARecordWithoutIdSpoilsOnlyTheLookupById) {
    ScriptWorkDir dir;
    dir.writeCache("items", "[[(\"name\",\"a\"),(\"id\",\"1\")],[(\"name\",\"b\"),(\"id\",\"x\")]]");
    ScriptRecord record;
    auto ref = record.build();
    EXPECT_TRUE(startsWith(automate(dir, ref, "call(get_item_data_by_id, 1)"), "error: user error ("));
    // Asked again on purpose: the failure must repeat, not turn into an empty answer once the
    // items are in memory.
    EXPECT_TRUE(startsWith(automate(dir, ref, "call(get_item_data_by_id, 1)"), "error: user error ("));
    EXPECT_EQ(automate(dir, ref, "call(get_item_data_by_name, 'a')"), R"(ok: {["id"]="1",["name"]="a"})");

    dir.writeCache("items", "[[(\"id\",\"1\")]]");
    // A new record is needed because the first session would go on answering from the items it
    // already holds. Here the faulty lookup comes first, and the one by id must work after it.
    ScriptRecord nameless;
    EXPECT_TRUE(startsWith(automate(dir, nameless.build(), "call(get_item_data_by_name, 'a')"), "error: "));
    EXPECT_EQ(automate(dir, nameless.build(), "call(get_item_data_by_id, 1)"), R"(ok: {["id"]="1"})");
}

TEST(ItemData, PageAndChatWorkersShareTheCacheOfASession) {
    ScriptWorkDir dir;
    dir.writeCache("items", itemsText);
    // Both scripts are written before the thread starts. The loops below call the runners
    // directly, since automate would rewrite automate.lua on every round.
    dir.writeScript("automate.lua",
                    "local a = get_item_data_by_id(1234) local b = get_item_data_by_name('spleen thing')\n"
                    "return a.name .. '/' .. b.spleen");
    dir.writeScript("chat.lua", "local a = get_item_data_by_name('hot dog') return a.id");
    ScriptRecord page, chat;
    // Done before build(), so that both refs are made from the same session entry and the two
    // workers meet at one item cache.
    chat.parts.sessionData = page.parts.sessionData;
    auto pageRef = page.build(), chatRef = chat.build();
    // Sized in advance so that each thread writes only to elements of its own vector and no lock
    // is needed.
    std::vector<std::string> pageResults(50), chatResults(50);
    std::thread chatWorker([&] {
        for (auto& result : chatResults) {
            auto r = Lua::runChatScript(chatRef, uri("/newchatmessages.php"), uri("/newchatmessages.php"), "", {});
            // A failure's message is stored in place of the result, so the comparison after the
            // join prints what went wrong.
            result = r.index() == 0 ? std::get<std::string>(r) : std::get<ScriptFailure>(r).message;
        }
    });
    for (auto& result : pageResults) {
        auto r = Lua::runAutomateScript(pageRef, uri("/main.php"), uri("/main.php"), "", {});
        result = r.index() == 0 ? std::get<std::string>(r) : std::get<ScriptFailure>(r).message;
    }
    // The chat results may be read only after the join, which makes the other thread's writes
    // visible here.
    chatWorker.join();
    for (const auto& result : pageResults) EXPECT_EQ(result, "Hot Dog/3");
    for (const auto& result : chatResults) EXPECT_EQ(result, "12");
    EXPECT_NE(page.parts.sessionData->itemDataCache.get(), nullptr);
}

// ---------------------------------------------------------------------------
// Cache files

TEST(CacheFiles, BecomeLuaTables) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    struct Case {
        std::string file, text, expression, shown;
    };
    // In choice-spoilers the spoilers value is itself a list written as text, so it is parsed a
    // second time. Choice numbers become integer keys ("0005" gives 5), and the later of two
    // records for 12 wins, whichever order its pairs stand in. The items of a pulverize group
    // become a set: [7,8,5] turns into keys 5, 7 and 8, each true. Recipes come back as the
    // unparsed text. Extra arguments are ignored.
    const Case cases[] = {
        {"semirares", "[\"All The Rave\",\"Lunchboxing\"]", "call(get_semirare_encounters)",
         R"(ok: {[1]="All The Rave",[2]="Lunchboxing"})"},
        {"semirares", "[]", "call(get_semirare_encounters, 'extra')", "ok: {}"},
        {"choice-spoilers",
         "[[(\"choice number\",\"12\"),(\"spoilers\",\"[\\\"a\\\",\\\"b\\\"]\")],"
         "[(\"choice number\",\"0005\"),(\"spoilers\",\"[]\")],"
         "[(\"spoilers\",\"[\\\"c\\\"]\"),(\"choice number\",\"12\")]]",
         "call(get_fallback_choicespoilers)", R"(ok: {[5]={},[12]={[1]="c"}})"},
        {"pulverize-groups", "[(\"Worthless\",[7,8,5]),(\"Empty\",[])]", "call(get_pulverize_groups)",
         R"(ok: {[1]={["items"]={[5]=true,[7]=true,[8]=true},["label"]="Worthless"},[2]={["items"]={},["label"]="Empty"}})"},
        {"recipes", "[(\"a\",[(\"type\",\"still\")])]", "call(get_recipes) .. ' ' .. call(get_recipes, 1, 2)",
         R"(ok: "[(\"a\",[(\"type\",\"still\")])]" ok: "[(\"a\",[(\"type\",\"still\")])]")"},
    };
    for (const auto& c : cases) {
        // The two semirares cases share one ref yet expect different contents, so this list must
        // follow the file from call to call, unlike the item data.
        dir.writeCache(c.file, c.text);
        EXPECT_EQ(automate(dir, ref, c.expression), c.shown) << c.expression;
    }
}

TEST(CacheFiles, MissingOrDamagedFilesFailTheCall) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    struct Case {
        std::string file;
        std::optional<std::string> text;  // absent: no file
        std::string function;
    };
    // A file must parse to its very end: one newline after the semirares list is enough to fail
    // it. The other damaged texts parse as lists but lack a needed pair, or hold a value of the
    // wrong kind, such as "x" for a choice number or the string "1" for an item.
    const Case cases[] = {
        {"semirares", std::nullopt, "get_semirare_encounters"},
        {"semirares", "[\"a\"]\n", "get_semirare_encounters"},
        {"choice-spoilers", std::nullopt, "get_fallback_choicespoilers"},
        {"choice-spoilers", "[[(\"choice number\",\"12\")]]", "get_fallback_choicespoilers"},
        {"choice-spoilers", "[[(\"choice number\",\"x\"),(\"spoilers\",\"[]\")]]", "get_fallback_choicespoilers"},
        {"choice-spoilers", "[[(\"choice number\",\"1\"),(\"spoilers\",\"nope\")]]", "get_fallback_choicespoilers"},
        {"pulverize-groups", "[(\"a\",[\"1\"])]", "get_pulverize_groups"},
        {"pulverize-groups", std::nullopt, "get_pulverize_groups"},
        {"recipes", std::nullopt, "get_recipes"},
    };
    for (const auto& c : cases) {
        // A case without a file has to remove it, since an earlier case may have written one: the
        // damaged pulverize-groups comes just before the missing one.
        if (c.text)
            dir.writeCache(c.file, *c.text);
        else
            dir.removeCache(c.file);
        std::string shown = automate(dir, ref, "call(" + c.function + ")");
        EXPECT_TRUE(startsWith(shown, "error: ")) << c.function << " with " << c.text.value_or("no file") << ": "
                                                 << shown;
    }
    dir.removeCache("recipes");
    // The message must name the file, so that a script's user can tell which one could not be
    // read.
    EXPECT_NE(automate(dir, ref, "call(get_recipes)").find("cache/data/recipes"), std::string::npos);
}

TEST(CacheFiles, EachSuccessfulCallIsLogged) {
    ScriptWorkDir dir;
    dir.writeCache("semirares", "[]");
    ScriptRecord record;
    auto ref = record.build();
    automate(dir, ref, "call(get_semirare_encounters)");
    auto lines = record.luaLogMessages();
    // An assertion that ends the test, because the lines below index up to 2 and would read past
    // the end of a shorter log.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "get_semirare_encounters");
    EXPECT_EQ(lines[2], "runluafunction get_semirare_encounters");
}

// ---------------------------------------------------------------------------
// Status and inventory

TEST(StatusAndInventory, FromTheApiAnswer) {
    ScriptWorkDir dir;
    struct Case {
        std::string status, expression, shown;
    };
    // A null leaves no entry: "a" vanishes, and [1,null,3] keeps 3 at index 3 with a hole at 2. Of
    // a repeated key the last value counts. Inventory keys become numbers, and so do counts given
    // as text: "34":"2" shows as [34]=2. The status can be read from an answer that has no
    // inventory.
    const Case cases[] = {
        {R"({"status":{"a":null,"b":[1,null,3],"c":"x","d":true,"e":5.5,"f":{"g":[]}},"inventory":{}})",
         "call(get_status_info)", R"(ok: {["b"]={[1]=1,[3]=3},["c"]="x",["d"]=true,["e"]=5.5,["f"]={["g"]={}}})"},
        {R"({"status":"plain","inventory":{}})", "call(get_status_info)", R"(ok: "plain")"},
        {R"({"status":5,"inventory":{}})", "call(get_status_info)", "ok: 5"},
        {R"({"status":{"k":1,"k":2}})", "call(get_status_info)", R"(ok: {["k"]=2})"},
        {R"({"status":{},"inventory":{"12":3,"34":"2"}})", "call(get_inventory_counts)", "ok: {[12]=3,[34]=2}"},
        {R"({"status":{},"inventory":{}})", "call(get_inventory_counts)", "ok: {}"},
    };
    for (const auto& c : cases) {
        // The status answer is handed over when the record is made, so each case needs a record of
        // its own.
        ScriptRecord record("page", c.status);
        EXPECT_EQ(automate(dir, record.build(), c.expression), c.shown) << c.status;
    }
    // These fail because the answer is no object, the member asked for is absent, or an inventory
    // key is not a number.
    const std::pair<std::string, std::string> failing[] = {
        {"[]", "get_status_info"},
        {R"({"inventory":{}})", "get_status_info"},
        {R"({"status":{}})", "get_inventory_counts"},
        {R"({"status":{},"inventory":{"x":1}})", "get_inventory_counts"},
    };
    for (const auto& [status, function] : failing) {
        ScriptRecord record("page", status);
        EXPECT_TRUE(startsWith(automate(dir, record.build(), "call(" + function + ")"), "error: "))
            << function << " of " << status;
    }
}

TEST(StatusAndInventory, DeeplyNestedStatusFailsInsteadOfOverflowing) {
    ScriptWorkDir dir;
    // The value is 5000 lists deep. Converting it must end in an ordinary Lua error that pcall can
    // catch, which is why the exact message is compared and not just a failed run.
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    ScriptRecord record("page", "{\"status\":" + deep + "}");
    EXPECT_EQ(automate(dir, record.build(), "call(get_status_info)"),
              "error: user error (JSON value nested too deeply)");
    // A nesting the stack takes is fine.
    std::string fine = std::string(100, '[') + std::string(100, ']');
    ScriptRecord shallow("page", "{\"status\":" + fine + "}");
    // Only the start is compared, which shows the two outermost lists; the whole text would run
    // through all 100 levels.
    EXPECT_TRUE(startsWith(automate(dir, shallow.build(), "call(get_status_info)"), "ok: {[1]={[1]="));
}

TEST(TableBuilders, PushStringArrayAndMap) {
    ScriptWorkDir dir;
    ScriptRecord record;
    // Through the script functions that use them: the semi-rare list and an item record.
    dir.writeCache("semirares", "[\"a\",\"b\",\"c\"]");
    dir.writeCache("items", "[[(\"name\",\"x\"),(\"id\",\"1\"),(\"name\",\"y\")]]");
    auto ref = record.build();
    EXPECT_EQ(automate(dir, ref, "call(get_semirare_encounters)"), R"(ok: {[1]="a",[2]="b",[3]="c"})");
    // The later pair of a key wins in the table; the lookup by name uses the first.
    EXPECT_EQ(automate(dir, ref, "call(get_item_data_by_id, 1)"), R"(ok: {["id"]="1",["name"]="y"})");
}

// ---------------------------------------------------------------------------
// Versions

TEST(Versions, LatestVersionAcceptsOnlyAVersionText) {
    // With the leading "v" this makes 99 characters, the longest text accepted; one more gives
    // "?".
    const std::string longest(98, 'a');
    // White space is dropped first, and what is left must be a lower-case "v" with at least one
    // character after it. Letters, digits, dots and hyphens pass, an underscore does not. Whatever
    // fails the check becomes "?", so an error page is not taken for a version.
    const std::pair<std::string, std::string> cases[] = {
        {"v2.18\n", "v2.18"},
        {" v2. 1 8 \r\n", "v2.18"},
        {"v2.18b-vostel", "v2.18b-vostel"},
        {"v" + longest, "v" + longest},                 // 99 characters
        {"v" + longest + "a", "?"},                     // 100 characters
        {"v", "?"},
        {"V2.18", "?"},
        {"v2_18", "?"},
        {"", "?"},
        {"<html>not found</html>", "?"},
        {"v2.18\nv2.19", "v2.18v2.19"},  // white space goes wherever it stands
    };
    for (const auto& [body, version] : cases) EXPECT_EQ(Lua::versionFromAnswer(body), version) << body;
}

// Points the update server variable at another address for the life of the object, then puts the
// earlier state back. Objects whose lives overlap must end in reverse order, as nested scopes do,
// or the wrong value is restored.
class UpdateServerVariable {
public:
    explicit UpdateServerVariable(const std::string& url) {
        // Copied into a string before the variable is set, because setenv may invalidate the
        // pointer getenv gave.
        if (const char* old = std::getenv("TARNWICK_UPDATE_SERVER")) old_ = old;
        setenv("TARNWICK_UPDATE_SERVER", url.c_str(), 1);
    }
    ~UpdateServerVariable() {
        if (old_)
            setenv("TARNWICK_UPDATE_SERVER", old_->c_str(), 1);
        else
            unsetenv("TARNWICK_UPDATE_SERVER");
    }

private:
    // Empty means the variable was not set, which differs from set to an empty text: the
    // destructor then removes it instead of setting it.
    std::optional<std::string> old_;
};

TEST(Versions, ScriptFunctions) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    TestSupport::FakeUpdateServer server;
    server.serveFile("/tarnwick/latest-version", "v9.9\n");
    {
        // Limited to this block, so the variable is restored before the second object below saves
        // the value it finds.
        UpdateServerVariable variable(server.url());
        EXPECT_EQ(automate(dir, ref, "call(get_current_tarnwick_version)"),
                  "ok: \"v" + KoL::Util::versionString + "\"");
        EXPECT_EQ(automate(dir, ref, "call(get_latest_tarnwick_version)"), "ok: \"v9.9\"");
        // One request after two calls: the current version comes from the program itself, and only
        // the latest one is asked of the server.
        EXPECT_EQ(server.requestedPaths(), std::vector<std::string>({"/tarnwick/latest-version"}));
    }
    TestSupport::RefusingPort nobody;
    UpdateServerVariable variable(nobody.url());
    // An address that gives no answer must raise an error in the script. The "?" is for a server
    // that answered with something other than a version.
    EXPECT_TRUE(startsWith(automate(dir, ref, "call(get_latest_tarnwick_version)"), "error: "));
}

TEST(Versions, AHangingUpdateServerDoesNotHoldTheScript) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    // Game pages may wait long; the version check has its own short time-out.
    setenv("TARNWICK_DOWNLOAD_TIMEOUT", "300", 1);
    TestSupport::FakeUpdateServer server;
    server.serveHandler("/tarnwick/latest-version", TestSupport::FakeGameServer::hold());
    // Declared after the server and so destroyed before it: the variable no longer points there
    // once the server is gone.
    UpdateServerVariable variable(server.url());

    // The steady clock does not jump when the system time is changed, so the measured wait can be
    // relied on.
    auto start = std::chrono::steady_clock::now();
    std::string answer = automate(dir, ref, "call(get_latest_tarnwick_version)");
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Cleared before the checks, so that the short time-out does not reach tests that run later in
    // this process.
    unsetenv("TARNWICK_DOWNLOAD_TIMEOUT");
    EXPECT_TRUE(startsWith(answer, "error: ")) << answer;
    EXPECT_NE(answer.find("timed out after 300 ms"), std::string::npos) << answer;
    // Far above the 300 ms of the time-out, to leave room for a slow machine, yet low enough to
    // catch a script that waits for the server.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
