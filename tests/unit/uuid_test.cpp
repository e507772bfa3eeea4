/*
 * Pins which spellings of an identifier `Uuid::parse` takes, and that `to_string` turns each
 * accepted one into the same lower-case, hyphenated text.
 */
#include "rt/uuid.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using rt::Uuid;

TEST(RecordIds, AcceptedFormsAndCanonicalText) {
    const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const std::string& text : {canonical, std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                    std::string("0f8fad5bd9cb469fa16570867728950e"),
                                    std::string("{0f8fad5b-d9cb-469f-a165-70867728950e}"),
                                    std::string("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e")}) {
        auto u = Uuid::parse(text);
        // `u` is dereferenced next, so a refused form has to end the test here.
        ASSERT_TRUE(u) << text;
        EXPECT_EQ(u->to_string(), canonical) << text;
    }
    // The third text is still 36 characters long, with one hyphen dropped and a digit added, so a
    // length check alone would pass it. Blanks are not trimmed, and the URN prefix counts only in
    // lower case.
    for (const std::string& text : {std::string(""), std::string("0f8fad5b-d9cb-469f-a165-70867728950"),
                                    std::string("0f8fad5bd9cb-469f-a165-70867728950e0"),
                                    std::string("0f8fad5b-d9cb-469f-a165-70867728950g"),
                                    std::string("{0f8fad5b-d9cb-469f-a165-70867728950e"),
                                    std::string("URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"),
                                    std::string(" 0f8fad5b-d9cb-469f-a165-70867728950e"),
                                    std::string("0f8fad5b-d9cb-469f-a165-70867728950e ")}) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

}  // namespace
