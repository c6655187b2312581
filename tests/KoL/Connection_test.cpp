#include "KoL/Connection.h"

#include <gtest/gtest.h>

#include "Core/Errors.h"
#include "KoL/Util.h"
#include "support/FakeGameServer.h"
#include "support/TestRecords.h"

using namespace KoL;
using namespace KoL::Connection;
using TestSupport::FakeGameServer;
using TestSupport::Reply;

namespace {

// The parse result is dereferenced unchecked, so the text must be a valid absolute URI.
Uri absolute(const std::string& text) { return *Uri::parseAbsolute(text); }

TEST(Mkuri, ReadsPathTexts) {
    Uri pane = mkuri("/charpane.php");
    EXPECT_FALSE(pane.isAbsolute());
    EXPECT_EQ(pane.path, "/charpane.php");
    EXPECT_FALSE(pane.query);

    Uri api = mkuri("/api.php?what=status");
    EXPECT_EQ(api.path, "/api.php");
    EXPECT_EQ(api.query, "what=status");

    EXPECT_TRUE(mkuri("http://www.example.com/x").isAbsolute());
    // A raw blank is not allowed in a URI, so the text is refused instead of being escaped.
    EXPECT_THROW(mkuri("/char pane.php"), UserError);
}

class LoginTest : public testing::Test {
protected:
    FakeGameServer game;
};

TEST_F(LoginTest, PostLoginKeepsCookiesAndLocationAndDoesNotFollow) {
    // The reply mixes headers that are kept with one that is dropped, and points to /main.php, so
    // a client that followed it would show up as a second request.
    game.route("/login.php", Reply{302,
                                   "Found",
                                   {{"Set-Cookie", "PHPSESSID=abc; path=/"},
                                    {"Content-Type", "text/html"},
                                    {"Location", "/main.php"},
                                    {"Set-Cookie", "appserver=www2"}},
                                   "go on"});
    // The browser's old cookie stays behind.
    RefType ref = TestSupport::pipeRecord(game.url(), "PHPSESSID=old");
    testing::internal::CaptureStdout();
    PageResult answer = postLogin(mkuri("/login.php"), {{"loginname", "Someone"}, {"password", ""}}, ref, "agent/2",
                                  absolute(game.url()));
    std::string out = testing::internal::GetCapturedStdout();

    // One cookie name is printed although two cookies arrive, and its value stays off the console.
    EXPECT_EQ(out, "posting login!\nset-cookie_single: PHPSESSID\n");
    EXPECT_EQ(answer.body, "go on");
    EXPECT_EQ(answer.finalUri.toString(), game.url() + "login.php");
    // Content-Type is filtered out; the cookies and the location keep the order in which they
    // arrived, and the two Set-Cookie headers stay separate.
    HeaderPairs expected{{"Set-Cookie", "PHPSESSID=abc; path=/"},
                         {"Location", "/main.php"},
                         {"Set-Cookie", "appserver=www2"}};
    EXPECT_EQ(answer.headers, expected);
    ASSERT_EQ(game.requestCount(), 1u);
    auto request = game.requests()[0];
    EXPECT_EQ(request.method, "POST");
    // An empty value still sends its field name and "=".
    EXPECT_EQ(request.body, "loginname=Someone&password=");
    EXPECT_FALSE(request.header("Cookie"));
    EXPECT_EQ(request.header("User-Agent"), "agent/2");
    EXPECT_EQ(request.header("Connection"), "close");
}

TEST_F(LoginTest, ChallengeLoginPostsTheResponseDigest) {
    // The front page hands out the challenge that the login has to answer, so it is fetched before
    // the post. Its own cookie, front=1, must not be sent along, as the last check of this test
    // shows.
    game.route("/", FakeGameServer::html("<form><input type=hidden name=challenge value=\"5eed\"></form>",
                                         {{"Set-Cookie", "front=1"}}));
    game.route("/login.php", Reply{302, "Found", {{"Set-Cookie", "PHPSESSID=xyz; path=/"}}, ""});
    testing::internal::CaptureStdout();
    auto cookie = challengeLogin("agent/2", absolute(game.url()), "Some One", "secret");
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(cookie, "PHPSESSID=xyz; path=/");  // whole, not cut at ";"
    EXPECT_NE(out.find("Logged in Some One...\n"), std::string::npos);
    auto requests = game.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The response is the MD5 of password, colon and challenge, here "secret:5eed", so the
    // password itself is not in the body. The comparison is on the encoded text, which makes the
    // order of the fields part of the check.
    EXPECT_EQ(requests[1].body, Util::encodeFormData({{"loginname", "Some One"},
                                                      {"challenge", "5eed"},
                                                      {"response", Util::md5hex("secret:5eed")},
                                                      {"secure", "1"},
                                                      {"loggingin", "Yup."}}));
    EXPECT_FALSE(requests[1].header("Cookie"));
}

TEST_F(LoginTest, ChallengeLoginWithTwoChallengesPostsNothing) {
    // Both fields hold the same value, so it is their number and not a conflict between them that
    // makes the login fail. The single request is the front page; nothing is posted.
    std::string field = "<input type=hidden name=challenge value=\"ab\">";
    game.route("/", FakeGameServer::html(field + field));
    EXPECT_THROW(challengeLogin("agent/2", absolute(game.url()), "Some One", "secret"), UserError);
    EXPECT_EQ(game.requestCount(), 1u);
}

// Records whose fetches end on a given URI, telling which fetch was used.
struct Fetches {
    // One entry per call: the kind of fetch, the URI as it was passed in, and " post" when form
    // fields were given, as in "process /actionbar.php?action=set post".
    std::vector<std::string> used;
    TestSupport::RecordParts parts(const std::string& finalUri) {
        PageResult page{"page text", absolute(finalUri), {}};
        auto parts = TestSupport::cannedParts(page);
        // The lambdas hold this, so the Fetches object must outlive every record built from its
        // parts. The page is captured by value and needs no such care.
        parts.rawRetrievePage = [this, page](const RefType&, const Uri& uri, const FormFields& fields) {
            used.push_back("raw " + uri.toString() + (fields ? " post" : ""));
            return page;
        };
        parts.nochangeRawRetrievePage = [this, page](const RefType&, const Uri& uri, const FormFields& fields) {
            used.push_back("nochange " + uri.toString() + (fields ? " post" : ""));
            return page;
        };
        parts.processPage = [this, page](const RefType&, const Uri& uri, const FormFields& fields) {
            used.push_back("process " + uri.toString() + (fields ? " post" : ""));
            return ProcessedPage{true, page.body, page.finalUri};
        };
        return parts;
    }
};

TEST(VerifiedFetch, RawGetsCheckThePathTheyEndedOn) {
    const std::string server = "http://www.game.test/";
    struct Case {
        std::string path, finalUri;
        // Text means the page is returned, NotLoggedIn that the fetch ended on login.php without
        // having asked for it, and Mismatch that it ended on some other path.
        enum { Text, NotLoggedIn, Mismatch } outcome;
        std::string console;
    };
    // Only the paths are compared: "/actionbar.php?action=fetch" may end on "actionbar.php?x=1".
    // The comparison is case-sensitive, so CHARPANE.php is a mismatch, and a fetch that asked for
    // /login.php itself succeeds there.
    const Case cases[] = {
        {"/charpane.php", server + "charpane.php", Case::Text, ""},
        {"/actionbar.php?action=fetch", server + "actionbar.php?x=1", Case::Text, ""},
        {"/login.php", server + "login.php", Case::Text, ""},
        {"/charpane.php", server + "login.php?loggingout=1", Case::NotLoggedIn,
         "not logged in, got uri: " + server + "login.php?loggingout=1 when raw-getting /charpane.php\n"},
        {"/charpane.php", server + "main.php", Case::Mismatch,
         "got uri: " + server + "main.php when raw-getting /charpane.php\n"},
        {"/charpane.php?x=1", server + "CHARPANE.php", Case::Mismatch,
         "got uri: " + server + "CHARPANE.php when raw-getting /charpane.php?x=1\n"},
    };
    for (bool nochange : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + " -> " + c.finalUri + (nochange ? " nochange" : " raw"));
            Fetches fetches;
            RefType ref = fetches.parts(c.finalUri).build();
            testing::internal::CaptureStdout();
            try {
                std::string text = nochange ? nochangeRawGetPage(c.path, ref) : rawGetPage(c.path, ref);
                EXPECT_EQ(c.outcome, Case::Text);
                EXPECT_EQ(text, "page text");
            } catch (const ConnectionException& e) {
                EXPECT_EQ(e.kind(), c.outcome == Case::NotLoggedIn ? ConnectionException::Kind::NotLoggedIn
                                                                   : ConnectionException::Kind::GetMismatch);
                if (c.outcome == Case::NotLoggedIn) {
                    EXPECT_EQ(e.printed(), "NotLoggedInException");
                } else {
                    // This also catches a Text case that throws: its console text is empty, while
                    // a message plus a newline cannot be.
                    EXPECT_EQ(e.message() + "\n", c.console);
                }
            }
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
            ASSERT_EQ(fetches.used.size(), 1u);
            // The query is left out of the path check but is still part of the URI that gets
            // fetched.
            EXPECT_EQ(fetches.used[0], (nochange ? "nochange " : "raw ") + c.path);
        }
    }
}

TEST(VerifiedFetch, RawGetAgainstTheGameServer) {
    FakeGameServer game;
    // The fetch follows this redirect, so the check sees login.php as the final URI, although the
    // page there was served without an error.
    game.route("/charpane.php", FakeGameServer::redirect("/login.php"));
    game.route("/login.php", FakeGameServer::html("please log in"));
    game.route("/actionbar.php", FakeGameServer::html("bar"));
    RefType ref = TestSupport::pipeRecord(game.url(), "PHPSESSID=abc");
    EXPECT_EQ(rawGetPage("/actionbar.php?action=fetch", ref), "bar");
    testing::internal::CaptureStdout();
    try {
        rawGetPage("/charpane.php", ref);
        ADD_FAILURE() << "no exception";
    } catch (const ConnectionException& e) {
        EXPECT_EQ(e.kind(), ConnectionException::Kind::NotLoggedIn);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "not logged in, got uri: " + game.url() + "login.php when raw-getting /charpane.php\n");
}

TEST(VerifiedFetch, PostpageMismatchIsAPlainError) {
    // Unlike the raw gets, postpage does not tell a login page from another wrong page: both final
    // URIs give the same IOError.
    for (std::string finalUri : {"http://www.game.test/login.php", "http://www.game.test/main.php?x=1"}) {
        Fetches fetches;
        RefType ref = fetches.parts(finalUri).build();
        testing::internal::CaptureStdout();
        try {
            postpage("/actionbar.php?action=set", {{"for", "x"}}, ref);
            ADD_FAILURE() << "no failure";
        } catch (const ConnectionException&) {
            ADD_FAILURE() << "not a plain error";
        } catch (const IOError& e) {
            EXPECT_STREQ(e.what(), "postpage name mismatch");
        }
        std::string bare = absolute(finalUri).path;
        // Both URIs are cut to their paths: "main.php?x=1" prints as /main.php, and the posted
        // "?action=set" is gone too.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "got uri: " + bare + " when posting /actionbar.php\n");
        EXPECT_EQ(fetches.used, std::vector<std::string>{"process /actionbar.php?action=set post"});
    }
    Fetches fetches;
    EXPECT_EQ(postpage("/actionbar.php", {}, fetches.parts("http://www.game.test/actionbar.php").build()),
              "page text");
}

TEST(VerifiedFetch, GetPageMessageDiffersFromItsConsoleLine) {
    Fetches fetches;
    RefType ref = fetches.parts("http://www.game.test/main.php").build();
    testing::internal::CaptureStdout();
    try {
        getPage("/charpane.php?a=b", ref);
        ADD_FAILURE() << "no exception";
    } catch (const ConnectionException& e) {
        EXPECT_EQ(e.kind(), ConnectionException::Kind::GetMismatch);
        // The message keeps the host and the query and says "raw-getting", while the console line
        // below has bare paths and says "getting". Changing one text must not change the other.
        EXPECT_EQ(e.message(), "got uri: http://www.game.test/main.php when raw-getting /charpane.php?a=b");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "got uri: /main.php when getting /charpane.php\n");
}

TEST(VerifiedFetch, ProcessedPagesReportPipelineFailuresAsText) {
    auto parts = TestSupport::cannedParts(PageResult{});
    // The false flag marks a failed pipeline. The caller then gets the text wrapped in a pre
    // element as an ordinary page, not an exception, together with the URI the pipeline returned.
    parts.processPage = [](const RefType&, const Uri& uri, const FormFields& fields) {
        return ProcessedPage{false, "script broke" + std::string(fields ? " on post" : ""), uri};
    };
    RefType ref = parts.build();
    auto got = getProcessedPage("/fight.php", ref);
    EXPECT_EQ(got.first, "<pre>script broke</pre>");
    EXPECT_EQ(got.second.path, "/fight.php");
    EXPECT_EQ(postProcessedPage("/fight.php", {{"a", "1"}}, ref).first, "<pre>script broke on post</pre>");

    Fetches fetches;
    auto page = getProcessedPage("/main.php", fetches.parts("http://www.game.test/other.php").build());
    EXPECT_EQ(page.first, "page text");  // no check here
    EXPECT_EQ(page.second.toString(), "http://www.game.test/other.php");
}

TEST(VerifiedFetch, UnreadablePathFailsBeforeFetching) {
    Fetches fetches;
    RefType ref = fetches.parts("http://www.game.test/main.php").build();
    EXPECT_THROW(rawGetPage("/char pane.php", ref), UserError);
    EXPECT_THROW(postpage("/a b.php", {}, ref), UserError);
    // The path is parsed before the record's fetch functions are used, so a refused path leaves no
    // entry in the log.
    EXPECT_TRUE(fetches.used.empty());
}

TEST(VerifiedFetch, MismatchPrintsQuotesEscaped) {
    auto e = ConnectionException::getMismatch("got \"x\"");
    // The message is printed as a quoted string with its inner quotes escaped, after the name of
    // the exception kind.
    EXPECT_EQ(e.printed(), "GetMismatchException \"got \\\"x\\\"\"");
}

}  // namespace
