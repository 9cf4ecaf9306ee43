// UniqueFd closes what it owns exactly once, and never what it gave away.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(UniqueFd, ClosesOnceThroughMovesResetsAndRelease) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  {
    qv::UniqueFd a(raw[0]);
    qv::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw[0]);
    qv::UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw[0]));
    c.reset(raw[1]);  // closes the first, takes the second
    EXPECT_FALSE(is_open(raw[0]));
    EXPECT_TRUE(is_open(raw[1]));
    EXPECT_EQ(c.release(), raw[1]);
    EXPECT_FALSE(c);
  }
  EXPECT_TRUE(is_open(raw[1])) << "released, so not closed";
  {
    qv::UniqueFd d(raw[1]);
  }
  EXPECT_FALSE(is_open(raw[1]));
}
