#include "KoL/Command.h"

#include <gtest/gtest.h>

#include "Core/Errors.h"
#include "KoL/Util.h"
#include "support/FakeGameServer.h"
#include "support/GamePages.h"
#include "support/TestRecords.h"

using namespace KoL;
using TestSupport::FakeGameServer;
using namespace TestSupport::GamePages;

namespace {

const std::string hash = "0123456789abcdef0123456789abcdef";

class ChatCommandTest : public testing::Test {
protected:
    void SetUp() override {
        game.route("/charpane.php", FakeGameServer::html(standardCharpane("Me", "1", "1", "1", hash)));
    }
    void answer(const std::string& text) { game.route("/submitnewchat.php", FakeGameServer::html(text)); }
    // The chat line the game got: its decoded fields.
    Params chatFields() {
        // EXPECT_EQ records a failure but carries on, so at() guards the accesses: it throws on a
        // missing request, which gtest reports as a failed test.
        auto requests = game.requests();
        EXPECT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests.at(0).path(), "/charpane.php");
        EXPECT_EQ(requests.at(1).path(), "/submitnewchat.php");
        return Util::decodeFormData(requests.at(1).query());
    }

    // Has to stay declared before ref, whose initializer calls game.url(); members are built in
    // declaration order.
    FakeGameServer game;
    RefType ref = TestSupport::pipeRecord(game.url(), "PHPSESSID=abc");
};

TEST_F(ChatCommandTest, ChatLineQueryIsPwdThenGraf) {
    struct Case {
        std::string name, query;
    };
    const Case cases[] = {
        {"Someone", "pwd=" + hash + "&graf=/whois+Someone"},
        {"Some Player", "pwd=" + hash + "&graf=/whois+Some+Player"},
        {"A&B=C+D", "pwd=" + hash + "&graf=/whois+A%26B%3DC%2BD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        game.clearRequests();
        answer("nothing");
        EXPECT_EQ(Command::chatCommand("/whois " + c.name, ref), "nothing");
        Params expected{{"pwd", hash}, {"graf", "/whois " + c.name}};
        EXPECT_EQ(chatFields(), expected);  // the name never gains a field
        // The raw query is compared too, because decoding hides the escaping: in "A&B=C+D" the
        // three signs become %26, %3D and %2B, while a blank becomes "+" and the slash stays bare.
        EXPECT_EQ(game.requests().at(1).query(), c.query);
        EXPECT_EQ(game.requests().at(1).header("Cookie"), "PHPSESSID=abc");
    }
}

TEST_F(ChatCommandTest, PlayerIdFromTheOneShowplayerLink) {
    struct Case {
        std::string answer;
        std::optional<long long> id;
    };
    // "0042" is read as decimal 42. Two player links give no id instead of the first one, since
    // the answer is then ambiguous.
    const Case cases[] = {
        {whoisAnswer("Some Player", "1234567"), 1234567},
        {whoisAnswer("Some Player", "0042"), 42},
        {whoisAnswer("A", "1") + whoisAnswer("B", "2"), std::nullopt},
        {"<font color=green>Unknown player.</font>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        game.clearRequests();
        answer(c.answer);
        EXPECT_EQ(Command::getPlayerId("Some Player", ref), c.id);
        EXPECT_EQ(chatFields().at(1).second, "/whois Some Player");
    }
}

TEST_F(ChatCommandTest, OutfitIdAndCount) {
    const std::string outfitAnswer =
        "Putting on outfit: <a href=\"javascript:dojax('inv_equip.php?action=outfit&whichoutfit=-3&ajax=1')\">x</a>";
    answer(outfitAnswer);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Command::getOutfitId("Gym Clothes", ref), -3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "outfit text: " + Printed::show(outfitAnswer) + "\n");
    EXPECT_EQ(chatFields().at(1).second, "/outfit Gym Clothes");

    answer("No such outfit.");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Command::getOutfitId("Nothing", ref), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "outfit text: \"No such outfit.\"\n");

    struct Case {
        std::string answer;
        long long count;
    };
    // Two "You have" phrases count as 0, not as the first number, and so does an answer without
    // one; a caller cannot tell these cases apart.
    const Case counts[] = {{"You have 3 hippo whips.", 3}, {"You have 3. You have 4.", 0}, {"None here.", 0}};
    for (const auto& c : counts) {
        game.clearRequests();
        answer(c.answer);
        EXPECT_EQ(Command::getCount("hippo whip", ref), c.count) << c.answer;
        EXPECT_EQ(chatFields().at(1).second, "/count hippo whip");
    }
}

TEST_F(ChatCommandTest, WabbitWordNeedsNoChatLine) {
    game.route("/desc_effect.php",
               FakeGameServer::html("<blockquote>And by \"wabbit\" I mean \"carrot.\"</blockquote>"));
    EXPECT_EQ(Command::getWabbitWord(ref), "carrot");
    auto requests = game.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/desc_effect.php?whicheffect=91635be2834f8a07c8ff9e3b47d2e43a");

    // A page without the expected phrase gives "?" and a line on stderr, not an exception.
    game.route("/desc_effect.php", FakeGameServer::html("changed"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(Command::getWabbitWord(ref), "?");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("getMatchStr error: "), std::string::npos);
}

TEST_F(ChatCommandTest, LoginRedirectsPropagate) {
    game.route("/login.php", FakeGameServer::html("log in"));
    game.route("/submitnewchat.php", FakeGameServer::redirect("/login.php"));
    testing::internal::CaptureStdout();
    EXPECT_THROW(Command::getPlayerId("Someone", ref), ConnectionException);

    // A pane fetch that fails sends no chat line.
    game.route("/charpane.php", FakeGameServer::redirect("/login.php"));
    // The first command did reach /submitnewchat.php, so its requests must be dropped before the
    // loop below looks for that path.
    game.clearRequests();
    EXPECT_THROW(Command::chatCommand("/whois x", ref), ConnectionException);
    testing::internal::GetCapturedStdout();
    for (const auto& request : game.requests()) EXPECT_NE(request.path(), "/submitnewchat.php");
}

}  // namespace
