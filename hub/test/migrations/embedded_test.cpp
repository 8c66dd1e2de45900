/*
 * Compares each embedded migration's version with its predecessor's, so a duplicate or misplaced
 * version fails and names the later entry.
 */
#include "migrations/embedded.hpp"

#include <gtest/gtest.h>

namespace hub::migrations {
namespace {

TEST(EmbeddedMigrations, AreInStrictlyAscendingVersionOrder) {
    const auto& all = embedded();
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_LT(all[i - 1].version, all[i].version) << all[i].description;
    }
}

}  // namespace
}  // namespace hub::migrations
