#include <mallorin/mallorin.hpp>

#include <gtest/gtest.h>

#include <string>

// The package as a program sees it: one header, one load step, the version.

TEST(PackageTest, LoadPreparesEverythingOnceAndVersionIsFixed) {
    // Before load() there is no Global instance: the package does nothing on its own.
    EXPECT_EQ(mallorin::Global::meta().findInstance(), nullptr);

    mallorin::load();
    mallorin::Global& global = mallorin::Global::INSTANCE();
    const bool windows = mallorin::StaticUtils::isWindows();
    mallorin::Global::setClassAttribute("kept", 1);

    // Loading again creates nothing new and keeps what was stored.
    mallorin::load();
    EXPECT_EQ(&mallorin::Global::INSTANCE(), &global);
    EXPECT_EQ(mallorin::Global::getClassAttribute("kept"), mallorin::Value(1));
    EXPECT_EQ(mallorin::StaticUtils::isWindows(), windows);

    EXPECT_EQ(mallorin::version, "0.11.0");
    EXPECT_EQ(std::string(mallorin::version), "0.11.0");
}
