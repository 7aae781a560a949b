/*
 * Checks that moving a UniqueFd hands over its descriptor without closing it, and that leaving the
 * scope closes it, by probing the raw number with fcntl.
 */
#include "common/handles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using vorn::upgrader::utils::UniqueFd;

TEST(UniqueFd, ClosesOnDestructionAndMoveKeepsOneOwner) {
    int raw = -1;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        raw = fd.get();
        UniqueFd moved(std::move(fd));
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(moved.get(), raw);
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}
