#include "Core/Json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Errors.h"

using KoL::Json;
using KoL::RepeatedMember;

namespace {

// "{"m0":0,...}" of n members: past a few members an object finds its
// members through its index, below that by a search.
std::string membersText(int n) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) {
        if (i) text += ',';
        std::string number = std::to_string(i);
        text += "\"m" + number + "\":" + number;
    }
    return text + "}";
}

std::vector<std::string> names(const Json& object) {
    std::vector<std::string> result;
    for (const auto& [name, value] : object.items()) result.push_back(name);
    return result;
}

TEST(Json, WritesBackWhatItReadInTheOrderOfTheText) {
    for (const std::string& text :
         {std::string(R"({"b":1,"a":[2,{"z":null,"y":"x"}],"c":{},"":true})"), membersText(5), membersText(100)}) {
        SCOPED_TRACE(text);
        Json value = KoL::parseJson(text);
        EXPECT_EQ(value.dump(), text);
        EXPECT_EQ(Json(value).dump(), text);
    }
    Json many = KoL::parseJson(membersText(100));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(many.at(std::string("m") + std::to_string(i)), i);
    EXPECT_FALSE(many.contains("m100"));
}

TEST(Json, RepeatedNames) {
    const std::string large = membersText(20);
    const std::string largeRepeated = large.substr(0, large.size() - 1) + ",\"m3\":\"again\"}";
    struct Case {
        std::string text;
        RepeatedMember outermost;
        std::string read;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2,"a":3})", RepeatedMember::lastValue, R"({"a":3,"b":2})"},
        {R"({"a":1,"b":2,"a":3})", RepeatedMember::firstValue, R"({"a":1,"b":2})"},
        // A skipped value ends where it ends: every later member is kept.
        {R"({"a":1,"a":2,"b":3})", RepeatedMember::firstValue, R"({"a":1,"b":3})"},
        {R"({"a":1,"a":2,"b":3})", RepeatedMember::lastValue, R"({"a":2,"b":3})"},
        // Only the outermost object keeps its first value; the skipped value
        // may hold anything.
        {R"({"a":{"x":1,"x":2},"a":[1,{"a":5},[]],"b":"a","a":null})", RepeatedMember::firstValue,
         R"({"a":{"x":2},"b":"a"})"},
        {R"([{"a":1,"a":2}])", RepeatedMember::firstValue, R"([{"a":2}])"},
        {largeRepeated, RepeatedMember::lastValue,
         large.substr(0, large.find("\"m4\"") - 2) + "\"again\"," + large.substr(large.find("\"m4\""))},
        {largeRepeated, RepeatedMember::firstValue, large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KoL::parseJson(c.text, c.outermost).dump(), c.read);
    }
}

TEST(Json, RefusesWhatIsNoWholeValue) {
    std::string tooDeep = std::string(KoL::maxJsonDepth + 2, '[') + std::string(KoL::maxJsonDepth + 2, ']');
    EXPECT_NO_THROW(KoL::parseJson(std::string(KoL::maxJsonDepth + 1, '[') + std::string(KoL::maxJsonDepth + 1, ']')));
    EXPECT_THROW(KoL::parseJson(tooDeep), KoL::UserError);
    // A skipped value counts as well.
    EXPECT_THROW(KoL::parseJson("{\"a\":1,\"a\":" + tooDeep + "}", RepeatedMember::firstValue), KoL::UserError);
    for (const std::string& text : {std::string(""), std::string("{\"a\":1"), std::string("{\"a\":1} x"),
                                    std::string("[1,]"), std::string("\"\xE9\"")}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(KoL::parseJson(text), Json::exception);
        EXPECT_THROW(KoL::parseJson(text, RepeatedMember::firstValue), Json::exception);
    }
}

// Erasing moves the later members; their names must still be found where they
// are now, in a large object and in one that became small.
TEST(Json, EditingKeepsTheOrderAndTheLookups) {
    Json object = KoL::parseJson(membersText(20));
    Json copy = object;
    object.erase("m3");
    object.erase(object.find("m10"));
    object.erase(std::next(object.begin(), 14), object.end());  // m16 .. m19
    object["m0"] = "changed";  // stays in its place
    object["new"] = 1;         // goes last
    EXPECT_EQ(names(object), (std::vector<std::string>{"m0", "m1", "m2", "m4", "m5", "m6", "m7", "m8", "m9", "m11",
                                                       "m12", "m13", "m14", "m15", "new"}));
    for (const auto& [name, value] : object.items()) EXPECT_EQ(&object.at(name), &value) << name;
    EXPECT_FALSE(object.contains("m3"));
    EXPECT_FALSE(object.contains("m17"));

    object.erase(std::next(object.begin(), 2), object.end());
    object["m19"] = 19;
    EXPECT_EQ(object.dump(), R"({"m0":"changed","m1":1,"m19":19})");
    EXPECT_EQ(copy.dump(), membersText(20));  // the copy keeps its own members
    EXPECT_EQ(copy.at("m19"), 19);

    // Objects compare member by member in their order, as they are written.
    EXPECT_EQ(KoL::parseJson(R"({"a":1,"b":2})"), KoL::parseJson(R"({"a":1,"b":2})"));
    EXPECT_NE(KoL::parseJson(R"({"a":1,"b":2})"), KoL::parseJson(R"({"b":2,"a":1})"));
}

}  // namespace
