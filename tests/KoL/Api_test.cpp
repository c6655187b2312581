#include "KoL/Api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "Core/Errors.h"
#include "KoL/Util.h"
#include "support/FakeGameServer.h"
#include "support/TestRecords.h"

using namespace KoL;
using TestSupport::FakeGameServer;

namespace {

class ApiStatusTest : public testing::Test {
protected:
    // Sets what the server returns to the next status request; the loops below call it again for
    // each text on the same server.
    void answer(const std::string& text) { game.routeRaw("/api.php", FakeGameServer::json(text)); }
    // Has to be declared before ref, whose initialiser asks it for its address.
    FakeGameServer game;
    RefType ref = TestSupport::pipeRecord(game.url(), "PHPSESSID=abc");
};

TEST_F(ApiStatusTest, ValidAnswerComesBackCharacterForCharacter) {
    // The odd spacing, the mixed line ends and the final newline would be lost if the answer were
    // parsed and printed again, so equality shows that the received text itself is returned.
    const std::string text = " {\"name\" : \"Someone\",\n \"status\": {\"hp\": 12},\r\n\t\"inventory\":{} }\n";
    answer(text);
    EXPECT_EQ(Api::loadApiStatus(ref), text);
    ASSERT_EQ(game.requestCount(), 1u);
    auto request = game.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api.php?what=status,inventory&for=tarnwick+2.17b-vostel+by+Velmoor&format=json");
    EXPECT_EQ(request.header("Cookie"), "PHPSESSID=abc");
}

TEST_F(ApiStatusTest, AnythingButAnObjectIsDumpedAndRefused) {
    // An object nested deeper than any copy of it can recurse is no usable answer either.
    std::string tooDeep = "{\"a\":" + std::string(maxJsonDepth + 1, '[') + std::string(maxJsonDepth + 1, ']') + "}";
    for (std::string text : {std::string(""), std::string("[1,2,3]"), std::string("<html><body>Error</body></html>"),
                             std::string("\"just text\""), std::string("{\"a\":1"), tooDeep}) {
        SCOPED_TRACE(text);
        answer(text);
        // The capture is ended after the try block, so the printed output is collected whether or
        // not the call throws, and the next round can start a new one.
        testing::internal::CaptureStdout();
        try {
            Api::loadApiStatus(ref);
            ADD_FAILURE() << "accepted";
        } catch (const ConnectionException& e) {
            EXPECT_EQ(e.kind(), ConnectionException::Kind::PageError);
            // The message quotes the start of the answer; the dump shows it whole.
            EXPECT_EQ(e.message(), "api returned: " + KoL::Util::excerpt(text));
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "API status,inventory returned:\n  ===\n\n" + text + "\n\n  ===\n\n\n");
    }
}

TEST_F(ApiStatusTest, RedirectToLoginIsNotLoggedInWithoutADump) {
    // The login page is recognised by where the redirect ends, before the body is judged as an
    // answer. So the error kind is NotLoggedIn, and a single line is printed in place of the dump.
    game.route("/api.php", FakeGameServer::redirect("/login.php"));
    game.route("/login.php", FakeGameServer::html("log in"));
    testing::internal::CaptureStdout();
    try {
        Api::loadApiStatus(ref);
        ADD_FAILURE() << "accepted";
    } catch (const ConnectionException& e) {
        EXPECT_EQ(e.kind(), ConnectionException::Kind::NotLoggedIn);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "not logged in, got uri: " + game.url() +
                       "login.php when raw-getting "
                       "/api.php?what=status,inventory&for=tarnwick+2.17b-vostel+by+Velmoor&format=json\n");
}

// The game's texts are bytes: a name in UTF-8 and one in Latin-1 both come
// back as the bytes that were sent, and neither answer is refused.
TEST_F(ApiStatusTest, NonAsciiTextsKeepTheirBytes) {
    struct Case {
        std::string sent, name;
    };
    const Case cases[] = {
        {"{\"status\":{\"name\":\"Zo\xC3\xAB\"}}", "Zo\xC3\xAB"},                        // UTF-8
        {"{\"status\":{\"name\":\"Zo\xEB\"}}", "Zo\xEB"},                                // Latin-1
        {"{\"status\":{\"name\":\"Zo\\u00eb\"}}", "Zo\xC3\xAB"},                         // escaped, UTF-8 text
        {"{\"status\":{\"name\":\"\xE9t\xE9 \\u00e9\",\"\xE9\":1}}", "\xE9t\xE9 \xE9"},  // Latin-1 with an escape
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        answer(c.sent);
        EXPECT_EQ(Api::loadApiStatus(ref), c.sent);
        auto parts = TestSupport::cannedParts({}, c.sent);
        EXPECT_EQ(Api::getStatusJSON(parts.build())["name"].get<std::string>(), c.name);
    }
    // Member names and strings inside arrays follow the same rule as the name member above.
    auto latin1 = Api::parseGameJson("{\"\xE9\":[\"\xFC\"]}");
    ASSERT_TRUE(latin1.contains("\xE9"));
    EXPECT_EQ(latin1["\xE9"][0], "\xFC");
}

RefType withStatus(const std::string& status) { return TestSupport::cannedParts({}, status).build(); }

TEST(ApiJson, NestingUpToTheLimitReads) {
    // If the limit were 4, this would give three arrays inside one object, four levels in all,
    // which is still read. Wrapping that in another object and array makes six, and a UserError
    // follows.
    int inner = maxJsonDepth - 1;  // the object itself is the first level
    std::string deepest = "{\"a\":" + std::string(inner, '[') + std::string(inner, ']') + "}";
    EXPECT_TRUE(Api::parseGameJson(deepest).is_object());
    EXPECT_THROW(Api::parseGameJson("{\"a\":[" + deepest + "]}"), KoL::UserError);
}

// A status of many members is read in time in proportion to its text: an
// object that searched its members for each new name took minutes here, and
// so did a reader that searched the enclosing object or array after each
// inner object.
TEST(ApiJson, LargeStatusesReadInLinearTime) {
    // {"status":{...}} or {"status":[...]} of `members` made by `member`.
    auto statusText = [](const char* brackets, int members, const std::function<std::string(int)>& member) {
        // brackets is a two-character string: the first opens the container and the second closes
        // it.
        std::string text = std::string("{\"status\":") + brackets[0];
        for (int i = 0; i < members; ++i) {
            if (i) text += ',';
            text += member(i);
        }
        return text + brackets[1] + "}";
    };
    auto named = [](const std::string& name, const std::string& value) {
        // Copies are captured, so the returned function doesn't depend on the lifetime of the
        // arguments.
        return [=](int i) { return "\"" + name + std::to_string(i) + "\":" + value; };
    };
    struct Case {
        std::string label, text;
        std::size_t members;
        std::string lastName;
    };
    const Case cases[] = {
        {"160,000 numbers", statusText("{}", 160000, named("k", "1")), 160000, "k159999"},
        {"Latin-1 names", statusText("{}", 40000, named("\xE9", "1")), 40000, "\xE9" "39999"},
        {"objects", statusText("{}", 40000, named("k", "{}")), 40000, "k39999"},
        {"an array of objects", statusText("[]", 40000, [](int) { return std::string("{}"); }), 40000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto start = std::chrono::steady_clock::now();
        // The status is copied out because the parsed object is a temporary that ends with this
        // statement. The measured time therefore includes that copy as well as the parse.
        auto status = Api::parseGameJson(c.text).at("status");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(status.size(), c.members);
        // The elements of an array have no names to look up.
        if (c.lastName.empty()) continue;
        // The members in the order of the text, and each found by its name.
        EXPECT_EQ(std::prev(status.end()).key(), c.lastName);
        // The last member tells text order from sorted order: sorted by name, "k99999" would come
        // after "k159999".
        EXPECT_TRUE(status.find(c.lastName) == std::prev(status.end()));
    }
}

TEST(ApiMembers, StatusAndInventoryAreReadFromTheCachedText) {
    RefType ref = withStatus("{\"status\":{\"hp\":12,\"name\":\"Someone\"},\"inventory\":{\"1\":\"2\"}}");
    auto status = Api::getStatusJSON(ref);
    EXPECT_EQ(status["hp"], 12);
    using Members = std::map<std::string, Json>;
    // The template argument picks the type the member is converted to; a type that doesn't fit,
    // such as int for an object, throws, as the last check below shows.
    EXPECT_EQ(Api::getStatusJSON<Members>(ref).size(), 2u);
    EXPECT_EQ(Api::getInventoryJSON(ref).dump(), "{\"1\":\"2\"}");

    EXPECT_THROW(Api::getStatusJSON(withStatus("{\"inventory\":{}}")), std::exception);
    EXPECT_THROW(Api::getInventoryJSON(withStatus("[1]")), std::exception);
    EXPECT_THROW(Api::getStatusJSON(withStatus("not json")), std::exception);
    EXPECT_THROW(Api::getStatusJSON<int>(ref), std::exception);
}

TEST(ApiMembers, InventoryCountsInAnswerOrder) {
    using Counts = std::vector<std::pair<long long, long long>>;
    // Names become item numbers, and counts may be numbers or strings of digits. The number 2.9 is
    // cut to 2, not rounded, and 25, 1234, 7 keep their order instead of being sorted.
    EXPECT_EQ(Api::getInventoryCounts(withStatus("{\"inventory\":{\"25\":3,\"1234\":\"17\",\"7\":2.9}}")),
              (Counts{{25, 3}, {1234, 17}, {7, 2}}));
    EXPECT_EQ(Api::getInventoryCounts(withStatus("{\"inventory\":{}}")), Counts{});
    // The count is larger than 32 bits can hold and must come back whole.
    EXPECT_EQ(Api::getInventoryCounts(withStatus("{\"inventory\":{\"9\":12345678901}}")), (Counts{{9, 12345678901}}));

    // One bad entry fails the whole read. A fraction is accepted as a number but not inside a
    // string, so "2.5" is refused where 2.9 was taken.
    for (std::string bad : {"{\"inventory\":{\"abc\":1}}", "{\"inventory\":{\"1\":true}}",
                            "{\"inventory\":{\"1\":\"x\"}}", "{\"inventory\":{\"1\":\"2.5\"}}",
                            "{\"inventory\":[1]}", "{\"status\":{}}"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Api::getInventoryCounts(withStatus(bad)), std::exception);
    }
    try {
        Api::getInventoryCounts(withStatus("{\"inventory\":{\"1\":\"x\"}}"));
    } catch (const std::exception& e) {
        // rfind with position 0 tests whether the message starts with the prefix. That this input
        // throws at all is already required by the loop above.
        EXPECT_EQ(std::string(e.what()).rfind("read_e error: ", 0), 0u) << e.what();
    }
}

}  // namespace
