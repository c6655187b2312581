#include "Core/Uri.h"

#include <gtest/gtest.h>

#include "Core/Printed.h"

using KoL::Uri;

namespace {

TEST(Uri, ParsesAbsoluteIntoParts) {
    auto uri = Uri::parseAbsolute("http://u:pw@www.example.com:8080/a/b.php?x=1&y=#frag");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->scheme, "http");
    EXPECT_TRUE(uri->hasAuthority);
    EXPECT_EQ(uri->userInfo, std::optional<std::string>("u:pw"));
    EXPECT_EQ(uri->host, "www.example.com");
    EXPECT_EQ(uri->port, std::optional<std::string>("8080"));
    EXPECT_EQ(uri->path, "/a/b.php");
    EXPECT_EQ(uri->query, std::optional<std::string>("x=1&y="));
    EXPECT_EQ(uri->fragment, std::optional<std::string>("frag"));
    EXPECT_EQ(uri->rawText(), "http://u:pw@www.example.com:8080/a/b.php?x=1&y=#frag");
    EXPECT_EQ(uri->requestTarget(), "/a/b.php?x=1&y=#frag");
}

TEST(Uri, RefusesWhatIsNotAUri) {
    for (const char* bad : {"a b", "http://h/a b", "http://a%zz/", "http://h/%4", "http://[::1/"}) {
        EXPECT_FALSE(Uri::parseReference(bad)) << bad;
        EXPECT_FALSE(Uri::parseAbsolute(bad)) << bad;
    }
    // A relative reference is no absolute URI.
    EXPECT_FALSE(Uri::parseAbsolute("/main.php"));
    EXPECT_FALSE(Uri::parseAbsolute("main.php?x=1"));
    EXPECT_TRUE(Uri::parseReference("/main.php"));
}

TEST(Uri, QueryTextKeepsAnEmptyQuery) {
    struct Case {
        const char* text;
        const char* queryText;
    } cases[] = {{"x?", "?"}, {"x", ""}, {"/p?a=1", "?a=1"}, {"http://h?", "?"}, {"http://h/#f?x", ""}};
    for (const auto& c : cases) {
        auto uri = Uri::parseReference(c.text);
        ASSERT_TRUE(uri) << c.text;
        EXPECT_EQ(uri->queryText(), c.queryText) << c.text;
        EXPECT_EQ(uri->rawText(), c.text);
    }
}

// The printed text shows a URI as parsed, except for a password.
TEST(Uri, PrintedTextHidesThePassword) {
    struct Case {
        const char* text;
        const char* printed;
    } cases[] = {
        {"http://user:secret@host/p", "http://user:...@host/p"},
        {"http://user:s:e:c@host:81/", "http://user:...@host:81/"},
        {"http://user@host/", "http://user@host/"},
        {"http://user:@host/", "http://user:@host/"},
        {"http://@host/", "http://@host/"},
        {"http://:pw@host/", "http://:...@host/"},
        {"http://host/", "http://host/"},
        {"http://host:/p", "http://host:/p"},
        {"http://[::1]:8080/x?y#z", "http://[::1]:8080/x?y#z"},
        {"/main.php?which=1", "/main.php?which=1"},
        {"main.php", "main.php"},
        {"//host/p", "//host/p"},
        {"?q", "?q"},
        {"#f", "#f"},
        {"", ""},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"file:///etc/x", "file:///etc/x"},
        {"http://h//a/./b/../c", "http://h//a/./b/../c"},
    };
    for (const auto& c : cases) {
        auto uri = Uri::parseReference(c.text);
        ASSERT_TRUE(uri) << c.text;
        EXPECT_EQ(uri->toString(), c.printed) << c.text;
        EXPECT_EQ(uri->rawText(), c.text) << c.text;
        EXPECT_EQ(KoL::Printed::show(*uri), c.printed) << c.text;
    }
    // No quotes inside other values either.
    auto uri = Uri::parseReference("/main.php?which=1");
    EXPECT_EQ(KoL::Printed::show(std::optional<Uri>(*uri)), "Just /main.php?which=1");
    EXPECT_EQ(KoL::Printed::show(std::vector<Uri>{*uri}), "[/main.php?which=1]");
}

TEST(Uri, RequestTargetPutsASlashInFront) {
    struct Case {
        const char* text;
        const char* target;
    } cases[] = {{"http://h", "/"},       {"http://h/", "/"},           {"http://h?x=1", "/?x=1"},
                 {"main.php?a", "/main.php?a"}, {"http://h/p?q#f", "/p?q#f"}, {"///game.php?x=1", "/game.php?x=1"}};
    for (const auto& c : cases) {
        auto uri = Uri::parseReference(c.text);
        ASSERT_TRUE(uri) << c.text;
        EXPECT_EQ(uri->requestTarget(), c.target) << c.text;
    }
}

TEST(Uri, ResolvesReferencesAgainstABase) {
    struct Case {
        const char* base;
        const char* ref;
        const char* resolved;
    } cases[] = {
        {"http://host/", "/main.php", "http://host/main.php"},
        {"http://host/", "main.php", "http://host/main.php"},
        {"http://host", "main.php", "http://host/main.php"},
        {"http://host/a/b.php?x", "../c.php?y=1", "http://host/c.php?y=1"},
        {"http://host/a/b.php?x", "?y", "http://host/a/b.php?y"},
        {"http://host/a?q", "", "http://host/a?q"},
        {"http://host/a?q", "#f", "http://host/a?q#f"},
        {"http://u:p@host:81/a/", "./c", "http://u:p@host:81/a/c"},
        {"http://host/a", "https://other/./x/../y", "https://other/y"},
        {"http://host/a", "//other", "http://other"},
    };
    for (const auto& c : cases) {
        auto base = Uri::parseAbsolute(c.base);
        auto ref = Uri::parseReference(c.ref);
        ASSERT_TRUE(base && ref) << c.base << " " << c.ref;
        auto resolved = ref->resolvedAgainst(*base);
        ASSERT_TRUE(resolved) << c.base << " " << c.ref;
        EXPECT_EQ(resolved->rawText(), c.resolved);
        EXPECT_TRUE(resolved->isAbsolute());
    }
    // The base must be absolute.
    EXPECT_FALSE(Uri::parseReference("x")->resolvedAgainst(*Uri::parseReference("/rel")));
}

}  // namespace
