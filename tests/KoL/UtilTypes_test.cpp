#include "KoL/UtilTypes.h"

#include <gtest/gtest.h>

#include <string>

#include "Core/Errors.h"

using namespace KoL;

TEST(ScopeMap, ACopySharesUntilEitherSideChanges) {
    ScopeMap original{{"a", "1"}, {"b", "2"}};
    ScopeMap copy = original;
    EXPECT_TRUE(copy.sameAs(original));

    copy["a"] = "changed";  // the copy gets a map of its own
    EXPECT_FALSE(copy.sameAs(original));
    EXPECT_EQ(original->at("a"), "1");
    EXPECT_EQ(copy->at("a"), "changed");

    ScopeMap second = original;
    original.erase("b");  // the original changes; the copy keeps the old map
    EXPECT_EQ(second->count("b"), 1u);
    EXPECT_EQ(original->count("b"), 0u);

    ScopeMap third = second;
    third.edit()["c"] = "3";
    EXPECT_EQ(second->count("c"), 0u);

    ScopeMap cleared = second;
    cleared.clear();
    EXPECT_TRUE(cleared->empty());
    EXPECT_EQ(second->size(), 2u);
}

TEST(ScopeMap, EqualityIsByContentsAndSameAsByIdentity) {
    ScopeMap a{{"k", "v"}}, b{{"k", "v"}};
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a.sameAs(b));
    ScopeMap c = a;
    c["k"] = "v";  // written with the same value: equal, but no longer the same map
    EXPECT_TRUE(c == a);
    EXPECT_FALSE(c.sameAs(a));
    // Reading through the const members never parts a copy from its original.
    ScopeMap d = a;
    const ScopeMap& view = d;
    EXPECT_NE(view.find("k"), view.end());
    EXPECT_EQ(static_cast<const StringMap&>(view).size(), 1u);
    EXPECT_TRUE(d.sameAs(a));
}

TEST(StatusCache, AStatusLoadedBeforeTheLatestPageFetchIsNotKept) {
    StatusCache cache;
    EXPECT_FALSE(cache.get().text);

    // A load reads the generation, a page fetch overtakes it, the load ends.
    auto before = cache.get();
    cache.invalidate();
    cache.storeIfCurrent(before.generation, "old status");
    EXPECT_FALSE(cache.get().text);

    // A load that nothing overtook is kept, until the next fetch.
    auto current = cache.get();
    cache.storeIfCurrent(current.generation, "new status");
    EXPECT_EQ(cache.get().text, "new status");
    cache.invalidate();
    EXPECT_FALSE(cache.get().text);
    EXPECT_GT(cache.get().generation, current.generation);
}

TEST(RefType, ALogOnlyRecordNamesTheFieldItLacks) {
    RefType log = RefType::logOnly(std::make_shared<LogChannel>());
    EXPECT_NE(log.logChannel(), nullptr);
    try {
        log.sessionData();
        ADD_FAILURE() << "a log-only record gave session data";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("sessionData"), std::string::npos) << e.what();
    }
}
