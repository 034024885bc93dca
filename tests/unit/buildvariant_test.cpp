#include "buildvariant.hpp"

#include <gtest/gtest.h>

#include <mallorin/errors.hpp>

namespace tarnwick {
namespace {

TEST(BuildVariantTest, CommandLines) {
    struct Case {
        std::vector<std::string> argv;
        bool valid;
        bool isDebug;
        const char* path;
    };
    const Case cases[] = {
        // No argument: the release page next to the sources.
        {{"tarnwick"}, true, false, "src/ui/build"},
        // One argument, compared after lower-casing.
        {{"tarnwick", "debug"}, true, true, "ui/src"},
        {{"tarnwick", "DEBUG"}, true, true, "ui/src"},
        {{"tarnwick", "Debug"}, true, true, "ui/src"},
        {{"tarnwick", "release"}, true, false, "ui/build"},
        {{"tarnwick", "RELEASE"}, true, false, "ui/build"},
        // Anything else is a usage error.
        {{"tarnwick", ""}, false, false, ""},
        {{"tarnwick", "--debug"}, false, false, ""},
        {{"tarnwick", "dbg"}, false, false, ""},
        {{"tarnwick", " debug"}, false, false, ""},
        {{"tarnwick", "debug", "release"}, false, false, ""},
        {{"tarnwick", "debug", "debug"}, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        if (!c.valid) {
            try {
                BuildVariant{c.argv};
                ADD_FAILURE() << "no usage error";
            } catch (const mallorin::ValueError& error) {
                EXPECT_STREQ("Usage: tarnwick [debug|release]", error.what());
            }
            continue;
        }
        const BuildVariant variant(c.argv);
        EXPECT_EQ(c.isDebug, variant.isDebug());
        EXPECT_EQ(c.path, variant.path());
    }
}

}  // namespace
}  // namespace tarnwick
